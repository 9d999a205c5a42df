/*
 * Holds one complete request head, closing empty line included, as a constant shared by the
 * benchmarks that parse a head. A search for the head's end therefore succeeds at the last four
 * bytes, and no body follows.
 */
#pragma once

// A typical browser request through a proxy: absolute form, 12 fields, about 500 bytes.

#include <string>

inline const std::string kBrowserHead =
    "GET http://www.example.com/articles/proxies.html?ref=home HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Firefox/120.0\r\n"
    "Accept: "
    "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "accept-encoding: gzip, deflate\r\n"
    "Referer: http://www.example.com/\r\n"
    "Cookie: session=4f2a9c1e7b; theme=dark\r\n"
    "Proxy-Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "DNT: 1\r\n"
    "Cache-Control: max-age=0\r\n"
    "If-Modified-Since: Tue, 15 Dec 2026 16:52:24 GMT\r\n"
    "\r\n";
