#pragma once
// DownloadGate: at most one installer download at a time among the callers
// that share one gate (the program keeps one for its commands). Thread-safe;
// a claim is released however the download ends, also when its task is
// abandoned.

#include <atomic>

namespace quintavo::updater {

class DownloadGate {
public:
    // Held while a download runs; empty when the gate was taken already.
    class Claim {
    public:
        Claim() = default;
        explicit Claim(DownloadGate* gate) : gate_(gate) {}
        Claim(Claim&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Claim& operator=(Claim&&) = delete;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim() {
            if (gate_) gate_->busy_.exchange(false);
        }
        explicit operator bool() const { return gate_ != nullptr; }

    private:
        DownloadGate* gate_ = nullptr;
    };

    // The gate's claim, or an empty one while another download holds it.
    [[nodiscard]] Claim try_claim() {
        bool expected = false;
        return busy_.compare_exchange_strong(expected, true) ? Claim(this) : Claim();
    }

    // True while a download holds the gate.
    [[nodiscard]] bool in_progress() const { return busy_.load(); }

private:
    std::atomic<bool> busy_{false};
};

}  // namespace quintavo::updater
