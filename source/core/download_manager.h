#pragma once

// The process-wide download manager through which input file streams read "http://" and "https://"
// paths. The application registers its implementation at start-up; without one, URLs are opened like any
// other path (and fail).

#include <string>

class DownloadManager {
public:
    virtual ~DownloadManager();
    // The body of the resource at the URL, from the manager's cache when it has one. A failed transfer
    // throws network_error.
    virtual std::string fetch(const std::string& url) = 0;
};

// Not owned: the registered manager must outlive every stream opened while it is registered. Null clears
// the registration.
void setDownloadManager(DownloadManager* manager);
DownloadManager* downloadManager();
