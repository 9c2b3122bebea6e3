#include "acquire/curl_options.h"

void UPDATE_SetCurlTransfer(CurlOptions& o, const char* url, curl_write_callback write, void* sink,
                            long lowSpeedTime)
{
    UPDATE_CURL_SET(o, CURLOPT_URL, url);
    UPDATE_CURL_SET(o, CURLOPT_WRITEFUNCTION, write);
    UPDATE_CURL_SET(o, CURLOPT_NOSIGNAL, 1L);
    UPDATE_CURL_SET(o, CURLOPT_LOW_SPEED_LIMIT, 1L);
    UPDATE_CURL_SET(o, CURLOPT_LOW_SPEED_TIME, lowSpeedTime);
    UPDATE_CURL_SET(o, CURLOPT_WRITEDATA, sink);
}

bool UPDATE_BoundCurlReconnect(CurlOptions& o, long lowSpeedTime)
{
    return UPDATE_CURL_SET(o, CURLOPT_CONNECTTIMEOUT, lowSpeedTime);
}

void UPDATE_SetCurlRedirectsWebOnly(CurlOptions& o)
{
    UPDATE_CURL_SET(o, CURLOPT_FOLLOWLOCATION, 1L);
    UPDATE_CURL_SET(o, CURLOPT_MAXREDIRS, 3L);
    UPDATE_CURL_SET(o, CURLOPT_PROTOCOLS_STR, "http,https");
    UPDATE_CURL_SET(o, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}
