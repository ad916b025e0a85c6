// ThreadSanitizer defaults of the concurrent suites: the first report ends
// the run with a failure, a lock-order report shows both acquisitions, and
// only the third-party reports listed in tsan.supp are silenced.

extern "C" const char* __tsan_default_options() {
    return "halt_on_error=1 second_deadlock_stack=1 suppressions=" QUINTAVO_TSAN_SUPPRESSIONS;
}
