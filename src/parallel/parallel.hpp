#pragma once
// The parallel primitives of the core. Kernels include this header (or one of the headers
// below) and never the runtime's own headers.
//
//   frame.hpp      threads, enter, isolated, on_own_worker
//   fork_join.hpp  join, scope, Scope::spawn
//   loops.hpp      for_each, for_each_owned, any
//   slices.hpp     chunks_mut, zip_mut
//   maps.hpp       map, map_init, map_owned
//   once_slot.hpp  OnceSlot
//   sort.hpp       sort_unstable
//   spin.hpp       spin_pause, await_value, publish
//
// None of them keeps state between calls, takes a lock or reports an error of its own; a
// closure's result (a `Result<T>` included) passes through unchanged. Sums over pieces are
// combined by the caller in index order: there is no parallel reduction here on purpose.

#include "parallel/context.hpp"
#include "parallel/fork_join.hpp"
#include "parallel/frame.hpp"
#include "parallel/loops.hpp"
#include "parallel/maps.hpp"
#include "parallel/once_slot.hpp"
#include "parallel/slices.hpp"
#include "parallel/sort.hpp"
#include "parallel/spin.hpp"
