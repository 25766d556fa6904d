// The extensions allowed to call the host, as a comma-separated list of ids. The caller check and the
// browsers' host manifests both read this one constant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kr {

#ifndef KR_EXTRA_EXTENSION_ID
#define KR_EXTRA_EXTENSION_ID ""
#endif

// A test build may add one id (the real-browser test's extension); the default build has the single id.
inline constexpr std::string_view kAllowedExtensionIds =
    sizeof(KR_EXTRA_EXTENSION_ID) > 1 ? "mgkcnjpaofhdiebklgmcpanjofkhdiem," KR_EXTRA_EXTENSION_ID
                                      : "mgkcnjpaofhdiebklgmcpanjofkhdiem";

// The list's ids, each trimmed of white space, empty pieces skipped, in order.
std::vector<std::string> allowed_extension_ids();

}  // namespace kr
