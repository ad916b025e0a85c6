// Sanitizer defaults for test binaries that load JavaScriptCore: its own
// findings are suppressed from the files under tests/sanitizer. Options in
// the environment still apply on top.

extern "C" const char* __lsan_default_options() {
    return "suppressions=" QUINTAVO_SANITIZER_DIR "/lsan.supp";
}

extern "C" const char* __ubsan_default_options() {
    return "suppressions=" QUINTAVO_SANITIZER_DIR "/ubsan.supp";
}
