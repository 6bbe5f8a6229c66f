#pragma once
// The page's files, built into the program: nothing the server sends comes
// from the file system.
#include <cstddef>
#include <string_view>

namespace kelvanto::server {

struct WebAsset {
    std::string_view path, contentType, body;
};

// The asset served at `path` ("/", "/app.js"), or null.
const WebAsset* findWebAsset(std::string_view path);

// The whole table (generated from server/web/ and uPlot's files).
extern const WebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;

}  // namespace kelvanto::server
