#pragma once
// The entry point of the curl module (libtavrel_curl.so), loaded with dlopen on first use.
// Module and program are built together from the same headers, so C++ types cross the line.

#include <string>

#include "cli/src/base/http/http_client.hpp"

/// The symbol the loader looks up.
inline constexpr const char* kCurlModuleEntry = "tavrel_curl_make_client";

/// Makes a curl client with the settings; on failure returns null and sets `error`.
using CurlMakeClientFn = tavrel::HttpClient* (*)(const tavrel::HttpClientSettings* settings,
                                                 std::string* error);
