#include "account/providers/normalized.h"

#include <cmath>

namespace quintavo::providers {
namespace {

Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

Json to_json(const NormalizedTicker& t) {
    Json out = Json::object();
    out["symbol"] = t.symbol;
    out["price"] = number(t.price);
    out["bid_price"] = number(t.bid_price);
    out["ask_price"] = number(t.ask_price);
    out["price_change_percent"] = number(t.price_change_percent);
    out["price_change"] = number(t.price_change);
    out["open_price"] = number(t.open_price);
    out["high_price"] = number(t.high_price);
    out["low_price"] = number(t.low_price);
    out["volume"] = number(t.volume);
    out["timestamp"] = t.timestamp;
    out["market_type"] = t.market_type ? Json(*t.market_type) : Json(nullptr);
    return out;
}

Json to_json(const NormalizedTrade& t) {
    Json out = Json::object();
    out["symbol"] = t.symbol;
    out["price"] = number(t.price);
    out["quantity"] = number(t.quantity);
    out["is_buyer_maker"] = t.is_buyer_maker;
    out["timestamp"] = t.timestamp;
    return out;
}

Json to_json(const NormalizedBookTicker& b) {
    Json out = Json::object();
    out["symbol"] = b.symbol;
    out["bid_price"] = number(b.bid_price);
    out["bid_quantity"] = number(b.bid_quantity);
    out["ask_price"] = number(b.ask_price);
    out["ask_quantity"] = number(b.ask_quantity);
    out["timestamp"] = b.timestamp;
    return out;
}

}  // namespace quintavo::providers
