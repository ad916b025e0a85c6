#include "core/async/rw_lock.h"

#include "core/async/detail/wait_queue.h"

namespace quintavo::async::detail {

namespace {

class RwQueue final : public WaitQueue {
protected:
    bool take(int kind) override {
        if (writer_) return false;
        if (kind == kReadTurn) {
            ++readers_;
            return true;
        }
        if (readers_ > 0) return false;
        writer_ = true;
        return true;
    }

    void give_back(int kind) override {
        if (kind == kReadTurn)
            --readers_;
        else
            writer_ = false;
    }

private:
    // Guarded by mutex_.
    std::size_t readers_ = 0;
    bool writer_ = false;
};

}  // namespace

std::shared_ptr<WaitQueue> make_rw_queue() { return std::make_shared<RwQueue>(); }

}  // namespace quintavo::async::detail
