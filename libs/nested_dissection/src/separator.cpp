// Vertex separator by König's theorem on the bipartite graph of cut edges.

#include "nested_dissection/separator.hpp"

#include <cstddef>

namespace tovek_metis::separator {
namespace {

/// The bipartite graph of the boundary: for each left index, the right indices of its
/// neighbours in adjacency order, in compressed form.
struct Bipartite {
    std::vector<std::int32_t> start{0};
    std::vector<std::int32_t> right;

    std::size_t size(std::int32_t l) const { return static_cast<std::size_t>(start[l + 1] - start[l]); }
    std::int32_t at(std::int32_t l, std::size_t i) const { return right[start[l] + i]; }
};

/// One augmenting-path search from left index l0, written with an explicit stack (its depth
/// can reach the number of left indices). It visits the right indices of each left index in
/// list order and follows the matched edge of a visited matched right index, exactly as the
/// recursive search "r unvisited, and r unmatched or the search from r's partner succeeds"
/// would; on success every left index on the stack takes the right index it was trying.
/// `visited[r] == stamp` marks the right indices visited by this search.
bool try_augment(const Bipartite& b, std::int32_t l0, std::vector<std::int32_t>& left_match,
                 std::vector<std::int32_t>& right_match, std::vector<std::int32_t>& visited,
                 std::int32_t stamp, std::vector<std::pair<std::int32_t, std::size_t>>& stack) {
    stack.clear();
    stack.emplace_back(l0, 0);
    while (!stack.empty()) {
        auto& [l, pos] = stack.back();
        if (pos >= b.size(l)) {  // exhausted: this search step fails
            stack.pop_back();
            if (!stack.empty()) ++stack.back().second;
            continue;
        }
        const std::int32_t r = b.at(l, pos);
        if (visited[r] == stamp) {
            ++pos;
            continue;
        }
        visited[r] = stamp;
        if (right_match[r] == -1) {
            for (const auto& [fl, fpos] : stack) {
                const std::int32_t fr = b.at(fl, fpos);
                left_match[fl] = fr;
                right_match[fr] = fl;
            }
            return true;
        }
        stack.emplace_back(right_match[r], 0);
    }
    return false;
}

}  // namespace

std::int32_t construct_separator(const Graph& g, std::vector<std::uint8_t>& labels) {
    const auto n = static_cast<std::size_t>(g.n);

    // 1-2. Boundary vertices of each side (a neighbour on the other side), numbered in
    // ascending vertex order.
    std::vector<std::int32_t> left_pos(n, -1);
    std::vector<std::int32_t> right_pos(n, -1);
    std::vector<std::int32_t> left_list;
    std::vector<std::int32_t> right_list;
    for (std::int32_t v = 0; v < g.n; ++v) {
        const std::uint8_t side = labels[v];
        if (side > 1) continue;
        for (const std::int32_t u : g.neighbours(v)) {
            if (labels[u] <= 1 && labels[u] != side) {
                if (side == 0) {
                    left_pos[v] = static_cast<std::int32_t>(left_list.size());
                    left_list.push_back(v);
                } else {
                    right_pos[v] = static_cast<std::int32_t>(right_list.size());
                    right_list.push_back(v);
                }
                break;
            }
        }
    }
    // 3. No cut edge: nothing to separate.
    if (left_list.empty() || right_list.empty()) return 0;
    const auto nl = static_cast<std::int32_t>(left_list.size());
    const auto nr = static_cast<std::int32_t>(right_list.size());

    // 4. Bipartite lists.
    Bipartite b;
    b.start.reserve(left_list.size() + 1);
    for (const std::int32_t v : left_list) {
        for (const std::int32_t u : g.neighbours(v)) {
            if (right_pos[u] >= 0) b.right.push_back(right_pos[u]);
        }
        b.start.push_back(static_cast<std::int32_t>(b.right.size()));
    }

    // 5. Maximum matching, one augmenting search per left index in ascending order.
    std::vector<std::int32_t> left_match(left_list.size(), -1);
    std::vector<std::int32_t> right_match(right_list.size(), -1);
    std::vector<std::int32_t> visited(right_list.size(), -1);
    std::vector<std::pair<std::int32_t, std::size_t>> stack;
    for (std::int32_t l = 0; l < nl; ++l) {
        (void)try_augment(b, l, left_match, right_match, visited, l, stack);  // may stay unmatched
    }

    // 6. Cover: alternating paths from the unmatched left indices.
    std::vector<std::uint8_t> left_reached(left_list.size(), 0);
    std::vector<std::uint8_t> right_reached(right_list.size(), 0);
    std::vector<std::int32_t> todo;
    for (std::int32_t l = 0; l < nl; ++l) {
        if (left_match[l] == -1) {
            left_reached[l] = 1;
            todo.push_back(l);
        }
    }
    while (!todo.empty()) {
        const std::int32_t l = todo.back();
        todo.pop_back();
        for (std::size_t i = 0; i < b.size(l); ++i) {
            const std::int32_t r = b.at(l, i);
            if (right_reached[r]) continue;
            right_reached[r] = 1;
            const std::int32_t partner = right_match[r];
            if (partner != -1 && !left_reached[partner]) {
                left_reached[partner] = 1;
                todo.push_back(partner);
            }
        }
    }

    // 7. The separator: unreached left and reached right vertices.
    std::int32_t count = 0;
    for (std::int32_t l = 0; l < nl; ++l) {
        if (!left_reached[l]) {
            labels[left_list[l]] = 2;
            ++count;
        }
    }
    for (std::int32_t r = 0; r < nr; ++r) {
        if (right_reached[r]) {
            labels[right_list[r]] = 2;
            ++count;
        }
    }
    return count;
}

}  // namespace tovek_metis::separator
