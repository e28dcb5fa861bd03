#ifndef QV_TESTING_FAILING_FILE_SYSTEM_H_
#define QV_TESTING_FAILING_FILE_SYSTEM_H_

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "platform/file_system.h"

namespace qv::testing {

// The calls of a FileSystem that a test can make fail.
enum class FsCall {
  ExecutablePath,
  CreateFile,
  WriteFile,
  SyncFile,
  CloseFile,
  Metadata,
  RemoveFile,
  Rename,
  HardLink,
  SyncDirectory,
  LockFile,
  ListDirectory,
  WaitForExclusiveAccess
};

// A FileSystem for tests: passes every call to `inner` (the real one by default), except that it
// reports `exe_path` as the running executable and `pid` as the process id, and that the calls a
// test has chosen fail with the test's error without reaching `inner`. Records every call, in
// order, as a line naming the files by their last component ("rename app -> app.old"); a failed
// call's line ends with " FAILED". The calls on a created file are recorded too ("write x",
// "sync x", "close x"), so that a test sees when its data was made durable, and so is the
// release of a lock ("unlock x"). process_runs_from and running_images_can_be_deleted are passed
// on unrecorded. Thread-safe.
class FailingFileSystem : public FileSystem {
 public:
  explicit FailingFileSystem(std::filesystem::path exe_path, std::uint32_t pid = 4242,
                             FileSystem& inner = real_file_system())
      : exe_path_(std::move(exe_path)), pid_(pid), inner_(inner) {}

  // Makes the `nth` call of `call` (counted from 1 over the object's life) fail with `error`;
  // nth 0 makes every such call fail.
  void fail(FsCall call, int nth, Error error) {
    MutexLock lock(mutex_);
    failures_.emplace(std::make_pair(call, nth), std::move(error));
  }

  std::vector<std::string> calls() const {
    MutexLock lock(mutex_);
    return calls_;
  }

  Result<std::filesystem::path> executable_path() override {
    if (auto e = record(FsCall::ExecutablePath, "executable_path")) return *e;
    return exe_path_;
  }
  std::uint32_t process_id() override { return pid_; }
  Result<std::unique_ptr<NewFile>> create_new_file(const std::filesystem::path& path,
                                                   std::uint32_t mode) override {
    if (auto e = record(FsCall::CreateFile, "create " + name(path))) return *e;
    Result<std::unique_ptr<NewFile>> file = inner_.create_new_file(path, mode);
    if (!file.ok()) return file.error();
    return std::unique_ptr<NewFile>(
        std::make_unique<RecordedFile>(*this, name(path), std::move(file).value()));
  }
  Result<FileMetadata> metadata(const std::filesystem::path& path) override {
    if (auto e = record(FsCall::Metadata, "metadata " + name(path))) return *e;
    return inner_.metadata(path);
  }
  Result<void> remove_file(const std::filesystem::path& path) override {
    if (auto e = record(FsCall::RemoveFile, "remove " + name(path))) return *e;
    return inner_.remove_file(path);
  }
  Result<void> rename_replacing(const std::filesystem::path& from,
                                const std::filesystem::path& to) override {
    if (auto e = record(FsCall::Rename, "rename " + name(from) + " -> " + name(to))) return *e;
    return inner_.rename_replacing(from, to);
  }
  Result<void> wait_for_exclusive_access(const std::filesystem::path& path) override {
    if (auto e = record(FsCall::WaitForExclusiveAccess, "wait_exclusive " + name(path))) {
      return *e;
    }
    return inner_.wait_for_exclusive_access(path);
  }
  Result<void> hard_link(const std::filesystem::path& existing,
                         const std::filesystem::path& link) override {
    if (auto e = record(FsCall::HardLink, "link " + name(existing) + " -> " + name(link))) {
      return *e;
    }
    return inner_.hard_link(existing, link);
  }
  Result<void> sync_directory(const std::filesystem::path& directory) override {
    if (auto e = record(FsCall::SyncDirectory, "sync_directory " + name(directory))) return *e;
    return inner_.sync_directory(directory);
  }
  Result<std::unique_ptr<FileLock>> lock_file(const std::filesystem::path& path,
                                              std::chrono::milliseconds timeout) override {
    if (auto e = record(FsCall::LockFile, "lock " + name(path))) return *e;
    Result<std::unique_ptr<FileLock>> lock = inner_.lock_file(path, timeout);
    if (!lock.ok()) return lock.error();
    return std::unique_ptr<FileLock>(
        std::make_unique<RecordedLock>(*this, name(path), std::move(lock).value()));
  }
  Result<std::vector<std::filesystem::path>> list_directory(
      const std::filesystem::path& directory) override {
    if (auto e = record(FsCall::ListDirectory, "list " + name(directory))) return *e;
    return inner_.list_directory(directory);
  }
  bool process_runs_from(std::uint32_t pid, const std::filesystem::path& directory) override {
    return inner_.process_runs_from(pid, directory);
  }
  bool running_images_can_be_deleted() override { return inner_.running_images_can_be_deleted(); }

 private:
  // A created file whose calls go through the owner's log and failures.
  class RecordedFile : public NewFile {
   public:
    RecordedFile(FailingFileSystem& owner, std::string name, std::unique_ptr<NewFile> inner)
        : owner_(owner), name_(std::move(name)), inner_(std::move(inner)) {}
    Result<void> write(std::span<const std::uint8_t> bytes) override {
      if (auto e = owner_.record(FsCall::WriteFile, "write " + name_)) return *e;
      return inner_->write(bytes);
    }
    Result<void> sync() override {
      if (auto e = owner_.record(FsCall::SyncFile, "sync " + name_)) return *e;
      return inner_->sync();
    }
    Result<void> close() override {
      if (auto e = owner_.record(FsCall::CloseFile, "close " + name_)) return *e;
      return inner_->close();
    }

   private:
    FailingFileSystem& owner_;
    const std::string name_;
    const std::unique_ptr<NewFile> inner_;
  };

  // A lock whose release goes into the owner's log, before the inner lock is let go.
  class RecordedLock : public FileLock {
   public:
    RecordedLock(FailingFileSystem& owner, std::string name, std::unique_ptr<FileLock> inner)
        : owner_(owner), name_(std::move(name)), inner_(std::move(inner)) {}
    ~RecordedLock() override {
      MutexLock lock(owner_.mutex_);
      owner_.calls_.push_back("unlock " + name_);
    }

   private:
    FailingFileSystem& owner_;
    const std::string name_;
    const std::unique_ptr<FileLock> inner_;
  };

  static std::string name(const std::filesystem::path& p) { return path_display(p.filename()); }

  // Logs the call; the injected error when this call is one chosen to fail.
  std::optional<Error> record(FsCall call, std::string line) {
    MutexLock lock(mutex_);
    const int n = ++counts_[call];
    auto it = failures_.find({call, n});
    if (it == failures_.end()) it = failures_.find({call, 0});
    if (it == failures_.end()) {
      calls_.push_back(std::move(line));
      return std::nullopt;
    }
    calls_.push_back(std::move(line) + " FAILED");
    return it->second;
  }

  const std::filesystem::path exe_path_;
  const std::uint32_t pid_;
  FileSystem& inner_;
  mutable Mutex mutex_;
  std::map<std::pair<FsCall, int>, Error> failures_ GUARDED_BY(mutex_);
  std::map<FsCall, int> counts_ GUARDED_BY(mutex_);
  std::vector<std::string> calls_ GUARDED_BY(mutex_);
};

}  // namespace qv::testing

#endif  // QV_TESTING_FAILING_FILE_SYSTEM_H_
