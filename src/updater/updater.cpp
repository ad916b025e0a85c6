#include "updater/updater.h"

namespace quintavo::updater {

async::Task<tl::expected<std::string, std::string>> startup_update_check(UpdaterHost) {
    co_return tl::make_unexpected(std::string("the updater is not available in this build"));
}

}  // namespace quintavo::updater
