/*
 * Finds a built-in asset by exact path, scanning the table from its start.
 */
#include "server/web_assets.h"

namespace kelvanto::server {

const WebAsset* findWebAsset(std::string_view path) {
    for (std::size_t i = 0; i < kWebAssetCount; ++i)
        if (kWebAssets[i].path == path) return &kWebAssets[i];
    return nullptr;
}

}  // namespace kelvanto::server
