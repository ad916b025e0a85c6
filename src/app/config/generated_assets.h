/*
 * Declares the packed data as plain arrays, each with a separate count because an extern array of
 * unknown bound carries no size; asset_table.cpp joins each array to its count as a span, so the
 * two must agree.
 */
#pragma once
// What the asset packer generates (embedded_assets.cpp in the build folder).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/config/asset_table.h"

namespace quintavo::config::generated {

extern const AssetSlot kAssetSlots[];
extern const std::size_t kAssetSlotCount;
extern const std::uint32_t kAssetDisplacements[];
extern const std::size_t kAssetBucketCount;
extern const std::string_view kScriptHashes[];
extern const std::size_t kScriptHashCount;
extern const std::string_view kPageApiScripts[];
extern const std::size_t kPageApiScriptCount;
extern const std::uint32_t kWindowIconWidth;
extern const std::uint32_t kWindowIconHeight;
extern const std::string_view kWindowIconRgba;

}  // namespace quintavo::config::generated
