#include "account/providers/provider_parser.h"

#include <array>

#include "account/providers/fxcm.h"
#include "account/providers/zephrel.h"

#include "account/providers/bybit.h"
#include "account/providers/binance_provider.h"

namespace quintavo::providers {
namespace {

constexpr std::array<std::string_view, 4> kProviderIds = {"binance", "bybit", "fxcm", "zephrel"};

// Stands in for a provider's adapter until it is written: it answers its
// name and gives the interface's neutral answers everywhere else.
class NeutralProvider final : public ProviderParser {
public:
    explicit NeutralProvider(std::string_view id) : id_(id) {}

    std::string name() const override { return id_; }

    tl::expected<std::string, std::string> build_auth_message(std::string_view, std::string_view) const override {
        return tl::make_unexpected(id_ + " authentication is not available");
    }

private:
    std::string id_;
};

}  // namespace

std::unique_ptr<ProviderParser> create_provider_parser(std::string_view provider_id) {
    if (provider_id == "binance") return std::make_unique<BinanceProvider>();
    if (provider_id == "bybit") return std::make_unique<BybitProvider>();
    if (provider_id == "fxcm") return std::make_unique<FxcmProvider>();
    if (provider_id == "zephrel") return std::make_unique<ZephrelProvider>();
    for (auto id : kProviderIds)
        if (id == provider_id) return std::make_unique<NeutralProvider>(id);
    return std::make_unique<BinanceProvider>();
}

}  // namespace quintavo::providers
