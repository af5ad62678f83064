#pragma once
#include <QString>
#include <QStringList>

#include <cstddef>

// Result of the HTTP calls; 0 is success.
enum HTTP_ERROR : int {
    HTTP_OK = 0,
    HTTP_ERR_INIT = 1,          // InitData not called, or the transfer could not be set up
    HTTP_ERR_BAD_REQUEST = 2,   // a header line holding CR or LF, or a URL that is not http(s)
    HTTP_ERR_TRANSFER = 3,      // connection, TLS, time-out, low speed, too many redirects
    HTTP_ERR_STATUS = 4,        // the server answered with a status of 400 or more
    HTTP_ERR_TOO_LARGE = 5,     // GetInfo: the body exceeded its limit
    HTTP_ERR_ABORTED = 6,       // DownloadFile: the write callback took fewer bytes than offered
};

// The write callback of a download: the same contract as a stdio write
// (data, element size, element count, user pointer); it returns how many
// bytes it took, and anything less than offered stops the transfer.
using DownloadWriteCallback = size_t (*)(char* data, size_t size, size_t count, void* user);

struct DonwloadFileParam {
    DownloadWriteCallback write = nullptr;
    void* user = nullptr;
    void* reserved = nullptr;  // always null
};

// One HTTP(S) client. Every call is synchronous and runs on the calling
// thread; one object serves one thread at a time.
//
// Limits of setTimeOut(first, bytesPerSecond, seconds): `first` is the
// whole-request time-out of GetInfo and the connect time-out of DownloadFile
// (milliseconds); a transfer slower than `bytesPerSecond` for `seconds`
// seconds is aborted. Only http and https are spoken, redirects are followed
// (at most 5, again http or https only), TLS peers are always verified.
class CHttp {
public:
    CHttp();
    ~CHttp();
    CHttp(const CHttp&) = delete;
    CHttp& operator=(const CHttp&) = delete;

    // The most body GetInfo keeps; a larger answer fails.
    static constexpr long long kMaxInfoBody = 4LL * 1024 * 1024;

    void InitData();
    void setTimeOut(int firstLimitMs, int lowSpeedBytesPerSecond, int lowSpeedSeconds);

    // GET url with each entry of headers sent as one header line.
    HTTP_ERROR GetInfo(const QString& url, const QStringList& headers);
    // Body of the last GetInfo, kept also when it failed on the status.
    QString GetResult() const;

    // GET url, handing every received piece to param.write.
    HTTP_ERROR DownloadFile(const QString& url, const DonwloadFileParam& param);

private:
    bool initialised_ = false;
    int firstLimitMs_ = 20000;
    int lowSpeedBytesPerSecond_ = 512;
    int lowSpeedSeconds_ = 20;
    QByteArray result_;
};
