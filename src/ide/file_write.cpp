#include "ide/file_write.h"

#include <cerrno>
#include <system_error>


#include "core/os_text.h"
#include "storage/file_io.h"

namespace quintavo::ide {
namespace {

enum class Created { Yes, Exists };

tl::expected<Created, std::string> write_new(const std::filesystem::path& path, std::string_view bytes) {
    auto written = storage::write_new_file(path, bytes, 0666);
    if (written) return Created::Yes;
    if (written.error().exists) return Created::Exists;
    return tl::make_unexpected(std::move(written.error().message));
}

}  // namespace

tl::expected<void, std::string> write_or_replace(const std::filesystem::path& path, std::string_view bytes) {
    auto created = write_new(path, bytes);
    if (!created) return tl::make_unexpected(created.error());
    if (*created == Created::Yes) return {};
    return storage::replace_file(path, bytes);
}

tl::expected<bool, std::string> write_if_absent(const std::filesystem::path& path, std::string_view bytes) {
    auto created = write_new(path, bytes);
    if (!created) return tl::make_unexpected(created.error());
    return *created == Created::Yes;
}

}  // namespace quintavo::ide
