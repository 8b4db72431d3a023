/*
 * Wraps the default LevelDB environment so that the bytes of a random-access read end up in the
 * caller's scratch buffer.
 */
#include "database/ffldb/readenv.h"

#include <cstring>
#include <memory>

namespace ffldb {

namespace {

class copiedReadFile final : public leveldb::RandomAccessFile {
  public:
    explicit copiedReadFile(leveldb::RandomAccessFile* f) : f_(f) {}

    leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                         char* scratch) const override {
        auto st = f_->Read(offset, n, result, scratch);
        // Bytes already in scratch need no copy, and memcpy must not get overlapping ranges. The
        // copy takes result's size, not n, since a read may return fewer bytes than asked for.
        if (st.ok() && result->data() != scratch && !result->empty()) {
            std::memcpy(scratch, result->data(), result->size());
            *result = leveldb::Slice(scratch, result->size());
        }
        return st;
    }

  private:
    std::unique_ptr<leveldb::RandomAccessFile> f_;
};

class cachedReadsEnv final : public leveldb::EnvWrapper {
  public:
    using EnvWrapper::EnvWrapper;

    leveldb::Status NewRandomAccessFile(const std::string& name,
                                        leveldb::RandomAccessFile** out) override {
        leveldb::RandomAccessFile* f = nullptr;
        // On success the wrapper takes ownership of f and the caller owns the wrapper; on failure
        // the caller gets null.
        auto st = target()->NewRandomAccessFile(name, &f);
        *out = st.ok() ? new copiedReadFile(f) : nullptr;
        return st;
    }
};

}  // namespace

leveldb::Env* CachedReadsEnv() {
    // Never destroyed: a database's background thread may still call it at exit.
    static auto* env = new cachedReadsEnv(leveldb::Env::Default());
    return env;
}

}  // namespace ffldb
