// The mailbox protocol of the entry threads: post and wait on the owner's side, the serving
// loop on the thread's side. See hop.hpp for the state machine.

#include "parallel/hop.hpp"

#include <algorithm>
#include <utility>

#include "parallel/context.hpp"

namespace tovek::parallel {

std::shared_ptr<HopShared> HopShared::start(std::size_t stack) {
    std::shared_ptr<HopShared> mailbox(new HopShared());
    // The thread's reference travels through the start argument and is adopted by `serve`.
    auto* second = new std::shared_ptr<HopShared>(mailbox);

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete second;
        return nullptr;
    }
    const std::size_t bytes = std::max(stack, parallel::worker_stack_bytes);
    int rc = pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, &HopShared::serve, second);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // The operating system refused the thread or its stack: no mailbox, no message.
        delete second;
        return nullptr;
    }
    mailbox->thread_ = thread;
    return mailbox;
}

void* HopShared::serve(void* arg) {
    std::shared_ptr<HopShared> self = std::move(*static_cast<std::shared_ptr<HopShared>*>(arg));
    delete static_cast<std::shared_ptr<HopShared>*>(arg);

    // The slot is examined before the first wait, so a job or a shutdown posted before this
    // thread first ran is not missed.
    std::unique_lock lock(self->mutex_);
    for (;;) {
        HopSlot taken = std::exchange(self->slot_, HopSlot{});
        if (taken.state == HopState::Shutdown) break;
        if (taken.state == HopState::Job) {
            lock.unlock();
            std::exception_ptr panic;
            try {
                taken.job();
            } catch (...) {
                panic = std::current_exception();
            }
            lock.lock();
            self->slot_ = HopSlot{HopState::Done, FnRef{}, std::move(panic)};
            self->wake_.notify_all();
        } else {
            self->slot_ = std::move(taken);
        }
        self->wake_.wait(lock);
    }
    lock.unlock();
    self.reset();
    return nullptr;
}

void HopShared::run(FnRef job) {
    std::unique_lock lock(mutex_);
    slot_ = HopSlot{HopState::Job, job, {}};
    wake_.notify_all();
    HopSlot taken;
    for (;;) {
        taken = std::exchange(slot_, HopSlot{});
        if (taken.state == HopState::Done) break;
        slot_ = std::move(taken);
        wake_.wait(lock);
    }
    lock.unlock();
    if (taken.panic) std::rethrow_exception(taken.panic);
}

void HopShared::shutdown() noexcept {
    if (stopped_) return;
    stopped_ = true;
    {
        std::lock_guard lock(mutex_);
        slot_ = HopSlot{HopState::Shutdown, FnRef{}, {}};
    }
    wake_.notify_all();
    // Joining makes the end deterministic: the thread's own thread-local state (pools built
    // by jobs that ran on it) is gone before the owner carries on, also at process exit.
    if (pthread_equal(pthread_self(), thread_))
        (void)pthread_detach(thread_);  // cannot join itself; it ends on its own
    else
        (void)pthread_join(thread_, nullptr);  // the thread only leaves its loop and ends
}

}  // namespace tovek::parallel
