/*
 * Performs blocking HTTP requests with libcurl, using a new easy handle for each call. InitData
 * must run first, or both request methods refuse. GetInfo collects the body in memory for
 * GetResult, while DownloadFile passes the pieces straight to the caller's callback. Both share
 * the same protocol, redirect, TLS and low-speed options and turn curl's outcome into an
 * HTTP_ERROR.
 */
#include "kestrun/CHttp.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace {

constexpr long kMaxRedirects = 5;

// curl's global set-up must happen before handles are used, and call_once keeps several clients on
// different threads from running it twice.
void globalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// A line break inside a header line would end it and begin another header in the request.
bool hasLineBreak(const QString& text) { return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n')); }

// Options shared by both calls: protocols, redirects, TLS verification, the
// low-speed abort and the url.
bool setCommonOptions(CURL* curl, const QByteArray& url, int lowSpeedBytes, int lowSpeedSeconds) {
    // Redirect targets get their own protocol list, so a redirect cannot lead to another scheme.
    // NOSIGNAL keeps curl's time-outs from using signals, which do not suit a program with
    // threads.
    return curl_easy_setopt(curl, CURLOPT_URL, url.constData()) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(lowSpeedBytes)) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(lowSpeedSeconds)) == CURLE_OK;
}

bool isHttpUrl(const QString& url) {
    return url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

struct InfoSink {
    QByteArray body;
    bool tooLarge = false;
};

size_t collectInfo(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<InfoSink*>(user);
    const size_t n = size * count;
    // Tested before appending, so the body never passes 4194304 bytes: with 4194300 held, a piece
    // of 4 is kept and one of 5 is refused. Returning 0 makes curl stop the transfer.
    if (static_cast<long long>(sink->body.size()) + static_cast<long long>(n) > CHttp::kMaxInfoBody) {
        sink->tooLarge = true;
        return 0;
    }
    sink->body.append(data, static_cast<int>(n));
    return n;
}

}  // namespace

CHttp::CHttp() = default;
CHttp::~CHttp() = default;

void CHttp::InitData() {
    globalInitOnce();
    initialised_ = true;
}

void CHttp::setTimeOut(int firstLimitMs, int lowSpeedBytesPerSecond, int lowSpeedSeconds) {
    firstLimitMs_ = firstLimitMs;
    lowSpeedBytesPerSecond_ = lowSpeedBytesPerSecond;
    lowSpeedSeconds_ = lowSpeedSeconds;
}

HTTP_ERROR CHttp::GetInfo(const QString& url, const QStringList& headers) {
    // Cleared before the checks, so a refused request does not leave the previous answer in
    // GetResult.
    result_.clear();
    if (!initialised_) return HTTP_ERR_INIT;
    if (!isHttpUrl(url)) return HTTP_ERR_BAD_REQUEST;
    HeaderList list(nullptr, curl_slist_free_all);
    for (const QString& line : headers) {
        if (hasLineBreak(line)) return HTTP_ERR_BAD_REQUEST;
        curl_slist* grown = curl_slist_append(list.get(), line.toUtf8().constData());
        if (!grown) return HTTP_ERR_INIT;
        // For a list that is not empty, append returns the same head. Ownership is therefore given
        // up before reset, which would otherwise free the list just extended. When append fails
        // the old list is untouched and still owned.
        list.release();
        list.reset(grown);
    }
    // Declared after the header list and so destroyed before it; curl does not copy the list,
    // which must outlive the transfer.
    CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return HTTP_ERR_INIT;
    InfoSink sink;
    const QByteArray target = url.toUtf8();
    if (!setCommonOptions(curl.get(), target, lowSpeedBytesPerSecond_, lowSpeedSeconds_) ||
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(firstLimitMs_)) != CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get()) != CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collectInfo) != CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink) != CURLE_OK)
        return HTTP_ERR_INIT;
    const CURLcode code = curl_easy_perform(curl.get());
    // Stored before the outcome is judged, so an error page or a partly received body can still be
    // read.
    result_ = sink.body;
    // Must precede the check of code: the refused piece also makes curl report a write error,
    // which would pass for a transfer failure.
    if (sink.tooLarge) return HTTP_ERR_TOO_LARGE;
    if (code != CURLE_OK) return HTTP_ERR_TRANSFER;
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    return status >= 400 ? HTTP_ERR_STATUS : HTTP_OK;
}

QString CHttp::GetResult() const { return QString::fromUtf8(result_); }

HTTP_ERROR CHttp::DownloadFile(const QString& url, const DonwloadFileParam& param) {
    if (!initialised_ || !param.write) return HTTP_ERR_INIT;
    if (!isHttpUrl(url)) return HTTP_ERR_BAD_REQUEST;
    CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return HTTP_ERR_INIT;
    const QByteArray target = url.toUtf8();
    if (!setCommonOptions(curl.get(), target, lowSpeedBytesPerSecond_, lowSpeedSeconds_) ||
        curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(firstLimitMs_)) != CURLE_OK ||
        // An error page is never handed to the callback.
        curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L) != CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, param.write) != CURLE_OK ||
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, param.user) != CURLE_OK)
        return HTTP_ERR_INIT;
    switch (curl_easy_perform(curl.get())) {
        case CURLE_OK: return HTTP_OK;
        case CURLE_HTTP_RETURNED_ERROR: return HTTP_ERR_STATUS;
        // curl reports this when the callback returns a count other than the one offered.
        case CURLE_WRITE_ERROR: return HTTP_ERR_ABORTED;
        default: return HTTP_ERR_TRANSFER;
    }
}
