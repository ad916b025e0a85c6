#include "account/providers/provider_parser.h"

#include "account/providers/binance_provider.h"
#include "account/providers/bybit.h"
#include "account/providers/fxcm.h"
#include "account/providers/zephrel.h"

namespace quintavo::providers {

std::unique_ptr<ProviderParser> create_provider_parser(std::string_view provider_id) {
    if (provider_id == "bybit") return std::make_unique<BybitProvider>();
    if (provider_id == "fxcm") return std::make_unique<FxcmProvider>();
    if (provider_id == "zephrel") return std::make_unique<ZephrelProvider>();
    return std::make_unique<BinanceProvider>();
}

}  // namespace quintavo::providers
