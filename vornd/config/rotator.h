// A log file rolled by size: once a write that ends a line brings the file to the
// threshold, it is renamed to "<name>.<n>" and gzip-compressed in the background to
// "<name>.<n>.gz"; only the newest rolls are kept.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace vornd::config::internal {

class logRotator {
  public:
    // Opens (appending) or creates (mode 0644) the file; counts from its size.
    static base::Result<std::unique_ptr<logRotator>> New(const std::string& path,
                                                         uint64_t thresholdBytes, int maxRolls);
    ~logRotator();
    logRotator(const logRotator&) = delete;
    logRotator& operator=(const logRotator&) = delete;

    // Writes p whole; rolls afterwards when p ends a line at or past the threshold.
    // One caller at a time.
    base::Error Write(base::ByteSpan p);

    // Closes the file and waits for the compressions in progress.
    void Close();

  private:
    logRotator(std::string path, int fd, uint64_t size, uint64_t threshold, int maxRolls);
    base::Error rotate();
    void compress(std::string from);
    void prune(uint64_t newest);

    std::string path_;
    int fd_;
    uint64_t size_;
    uint64_t threshold_;
    int maxRolls_;
    std::mutex tasksMu_;
    std::thread last_;  // the newest compression; it joins the one before it
};

}  // namespace vornd::config::internal
