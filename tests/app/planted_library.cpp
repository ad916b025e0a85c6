// Stands for a library a planted ".env" would have the loader put into
// every process the program starts: it notes each one it is loaded into.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

__attribute__((constructor)) static void note_loaded() {
    const char* mark = std::getenv("PLANTED_LIBRARY_MARK");
    if (!mark) return;
    const int fd = ::open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, "loaded\n", 7);
    ::close(fd);
}
