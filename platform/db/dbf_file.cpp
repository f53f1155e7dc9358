#include "platform/db/dbf_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/db/file_lock.h"
#include "platform/db/mapped_read.h"

namespace dbf {
namespace {

std::string SysError(const std::string& what, const std::string& path) {
  return what + " '" + path + "': " + std::strerror(errno);
}

Result<void> PReadAll(int fd, void* data, size_t size, off_t offset, const std::string& path) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = pread(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return MakeError(E_FAIL, SysError("Cannot read table", path));
    if (n == 0) return MakeError(E_FAIL, "Table '" + path + "' ended while it was being read");
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return {};
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

Result<std::unique_ptr<DbfFile>> DbfFile::Open(const std::string& path, std::chrono::milliseconds lockTimeout,
                                               bool readOnly) {
  std::unique_ptr<DbfFile> file(new DbfFile);
  file->path_ = path;
  file->lockTimeout_ = lockTimeout;
  // O_NONBLOCK keeps a FIFO planted under the table's name from hanging the open.
  int fd = -1;
  if (!readOnly) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (readOnly || (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    file->readOnly_ = true;
  }
  if (fd < 0) return MakeError(E_FAIL, SysError("Cannot open table", path));
  file->fd_ = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0) return MakeError(E_FAIL, SysError("Cannot open table", path));
  if (!S_ISREG(st.st_mode)) return MakeError(E_FAIL, "Cannot open table '" + path + "': not a regular file");
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  {
    auto locked = LockByte(fd, HeaderLockOffset(), LockMode::kShared, lockTimeout, kTableLockedMessage);
    if (!locked) return locked.error();
    ByteLockGuard guard(fd, HeaderLockOffset());
    uint8_t fixedBytes[kFixedHeaderSize];
    if (st.st_size < static_cast<off_t>(kFixedHeaderSize))
      return MakeError(E_FAIL, "Cannot open table '" + path + "': the file is too short to be a dBASE table");
    auto read = PReadAll(fd, fixedBytes, sizeof fixedBytes, 0, path);
    if (!read) return read.error();
    auto fixed = ParseFixedHeader(fixedBytes);
    if (!fixed) return MakeError(E_FAIL, "Cannot open table '" + path + "': " + fixed.error().message);
    if (st.st_size < static_cast<off_t>(fixed.value().headerLength))
      return MakeError(E_FAIL, "Cannot open table '" + path + "': the file is shorter than its header");
    std::vector<uint8_t> headerBytes(fixed.value().headerLength);
    read = PReadAll(fd, headerBytes.data(), headerBytes.size(), 0, path);
    if (!read) return read.error();
    auto header = ParseHeader(headerBytes);
    if (!header) return MakeError(E_FAIL, "Cannot open table '" + path + "': " + header.error().message);
    file->header_ = std::move(header).value();
  }
  // A file system that cannot map files leaves the header to be read instead.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mapped = mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped != MAP_FAILED) {
    file->mapped_ = static_cast<const uint8_t*>(mapped);
    file->mappedLength_ = page;
  }
  if (!file->readOnly_) TRY(file->ReconcileCount());
  return file;
}

Result<void> DbfFile::ReconcileCount() {
  TRY(LockByte(fd_, HeaderLockOffset(), LockMode::kExclusive, lockTimeout_, kTableLockedMessage));
  ByteLockGuard guard(fd_, HeaderLockOffset());
  auto state = ReadState();
  if (!state) return state.error();
  const uint32_t counted = state.value().fixed.recordCount;
  const uint32_t complete = state.value().records;
  if (counted == complete) return {};
  // Only the count and the change serial move: the file's date and every record byte stay as
  // they are, so the repair adds nothing that was not already in the file.
  uint8_t bytes[kFixedHeaderSize];
  std::memcpy(bytes, state.value().token.header, sizeof bytes);
  PutLe32(&bytes[4], complete);
  PutLe32(&bytes[16], Le32(&bytes[16]) + 1);
  TRY(PWriteAll(bytes, sizeof bytes, 0));
  TRY(Flush());
  recount_ = Recount{counted, complete};
  return {};
}


Result<void> DbfFile::Create(const std::string& path, const Header& header) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return MakeError(E_FAIL, "Table '" + path + "' already exists");
  fs::path target(path);
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temp = (dir / std::string(".").append(target.filename().string()).append(".XXXXXX")).string();
  int fd = mkstemp(temp.data());
  if (fd < 0) return MakeError(E_FAIL, SysError("Cannot create table", path));
  auto fail = [&](std::string message) -> Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return MakeError(E_FAIL, std::move(message));
  };
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  std::vector<uint8_t> bytes = SerializeHeader(header);
  bytes.push_back(kEndOfFile);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(SysError("Cannot create table", path));
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return fail(SysError("Cannot create table", path));
  if (::link(temp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return fail("Table '" + path + "' already exists");
    return fail(SysError("Cannot create table", path));
  }
  ::close(fd);
  ::unlink(temp.c_str());
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

DbfFile::~DbfFile() {
  if (mapped_) munmap(const_cast<uint8_t*>(mapped_), mappedLength_);
  if (fd_ >= 0) ::close(fd_);
}

Result<void> DbfFile::ReadFixed(uint8_t out[kFixedHeaderSize]) const {
  // A file cut short under the mapping falls through to the read, which reports it.
  if (mapped_ && db::CopyFromMapping(out, mapped_, kFixedHeaderSize)) return {};
  return PReadAll(fd_, out, kFixedHeaderSize, 0, path_);
}

bool DbfFile::Changed() const {
  uint8_t now[kFixedHeaderSize];
  if (!ReadFixed(now)) return true;  // the load that follows reports why
  return std::memcmp(now, token_.header, kFixedHeaderSize) != 0;
}

Result<DbfFile::State> DbfFile::ReadState() {
  State state;
  auto read = PReadAll(fd_, state.token.header, kFixedHeaderSize, 0, path_);
  if (!read) return read.error();
  auto fixed = ParseFixedHeader(state.token.header);
  if (!fixed) return MakeError(E_FAIL, "Table '" + path_ + "' is damaged: " + fixed.error().message);
  state.fixed = fixed.value();
  if (state.fixed.headerLength != header_.fixed.headerLength || state.fixed.recordLength != header_.fixed.recordLength)
    return MakeError(E_FAIL, "The structure of table '" + path_ + "' was changed by another program; open it again");
  struct stat st {};
  if (fstat(fd_, &st) != 0) return MakeError(E_FAIL, SysError("Cannot read table", path_));
  state.size = st.st_size;
  state.token.size = st.st_size;
  state.token.mtimeSec = st.st_mtim.tv_sec;
  state.token.mtimeNsec = st.st_mtim.tv_nsec;
  state.token.ctimeSec = st.st_ctim.tv_sec;
  state.token.ctimeNsec = st.st_ctim.tv_nsec;
  const off_t headerLength = state.fixed.headerLength;
  if (state.size < headerLength)
    return MakeError(E_FAIL, "Table '" + path_ + "' is damaged: the file is shorter than its header");
  const uint64_t complete = static_cast<uint64_t>(state.size - headerLength) / state.fixed.recordLength;
  state.records = static_cast<uint32_t>(std::min<uint64_t>(complete, state.fixed.recordCount));
  // A writer that was killed after writing a record but before counting it in the header leaves
  // a complete row behind the counted ones. Such rows count as long as each starts with a valid
  // flag byte, as readers that walk up to the end marker see them too.
  while (state.records < complete) {
    uint8_t flag = 0;
    auto read =
        PReadAll(fd_, &flag, 1, headerLength + static_cast<off_t>(state.records) * state.fixed.recordLength, path_);
    if (!read) return read.error();
    if (flag != kLiveFlag && flag != kDeletedFlag) break;
    ++state.records;
  }
  return state;
}

Result<Snapshot> DbfFile::ReadRows(const State& state) {
  Snapshot rows;
  rows.records = state.records;
  rows.data.resize(static_cast<size_t>(state.records) * state.fixed.recordLength);
  // A large table's bytes fill huge pages where the system offers them on request: a fraction of
  // the page faults.
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<uintptr_t>(rows.data.data()) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<uintptr_t>(rows.data.data()) + rows.data.size()) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  if (!rows.data.empty()) {
    auto read = PReadAll(fd_, rows.data.data(), rows.data.size(), state.fixed.headerLength, path_);
    if (!read) return read.error();
  }
  return rows;
}

Result<Snapshot> DbfFile::Load() {
  TRY(LockByte(fd_, HeaderLockOffset(), LockMode::kShared, lockTimeout_, kTableLockedMessage));
  ByteLockGuard guard(fd_, HeaderLockOffset());
  auto state = ReadState();
  if (!state) return state.error();
  auto rows = ReadRows(state.value());
  if (!rows) return rows.error();
  token_ = state.value().token;
  knownRecords_ = state.value().records;
  return rows;
}

Result<std::optional<Snapshot>> DbfFile::Sync(bool full) {
  // The unlocked look is only a hint: a writer in progress changes the header first or moves
  // the file's size, and the rows are then read under the shared lock, after that writer.
  if (!full) {
    if (!Changed()) return std::optional<Snapshot>();
  } else {
    auto look = ReadState();
    if (!look) return look.error();
    if (look.value().token == token_) return std::optional<Snapshot>();
  }
  auto rows = Load();
  if (!rows) return rows.error();
  return std::optional<Snapshot>(std::move(rows).value());
}

Result<uint32_t> DbfFile::CountRecords() {
  TRY(LockByte(fd_, HeaderLockOffset(), LockMode::kShared, lockTimeout_, kTableLockedMessage));
  ByteLockGuard guard(fd_, HeaderLockOffset());
  auto state = ReadState();
  if (!state) return state.error();
  return state.value().records;
}

Result<uint32_t> DbfFile::ReadRecords(uint32_t first, uint32_t count, RecordBytes& out) {
  TRY(LockByte(fd_, HeaderLockOffset(), LockMode::kShared, lockTimeout_, kTableLockedMessage));
  ByteLockGuard guard(fd_, HeaderLockOffset());
  auto state = ReadState();
  if (!state) return state.error();
  const uint32_t records = state.value().records;
  const uint32_t n = first >= records ? 0 : std::min(count, records - first);
  const size_t recordLength = header_.fixed.recordLength;
  out.resize(n * recordLength);
  if (n > 0)
    TRY(PReadAll(fd_, out.data(), out.size(), header_.fixed.headerLength + static_cast<off_t>(first) * recordLength,
                 path_));
  return n;
}

Result<void> DbfFile::CheckWritable() const {
  if (readOnly_) return MakeError(E_FAIL, "Table '" + path_ + "' is read-only");
  return {};
}

Result<void> DbfFile::PWriteAll(const void* data, size_t size, off_t offset) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = pwrite(fd_, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return MakeError(E_FAIL, SysError("Cannot write table", path_));
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return {};
}

Result<void> DbfFile::PWriteDurably(const void* data, size_t size, off_t offset) {
  // RWF_DSYNC makes this one range durable, as a write and an fdatasync would, without forcing
  // out the other pages the caller wrote (the header); a kernel or file system without it gets
  // the write and the whole file's flush.
  auto* p = static_cast<uint8_t*>(const_cast<void*>(data));
  while (size > 0) {
    iovec piece{p, size};
    ssize_t n = pwritev2(fd_, &piece, 1, offset, RWF_DSYNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
      TRY(PWriteAll(p, size, offset));
      return Flush();
    }
    if (n < 0) return MakeError(E_FAIL, SysError("Cannot write table", path_));
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return {};
}

Result<void> DbfFile::Flush() {
  int rc;
  do {
    rc = fdatasync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return MakeError(E_FAIL, SysError("Cannot write table", path_));
  return {};
}

void DbfFile::NextHeader(uint8_t bytes[kFixedHeaderSize], uint32_t recordCount) {
  // Only the count, the date and the change serial change; every other byte of the fixed header
  // stays as the file has it.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  bytes[1] = static_cast<uint8_t>(local.tm_year);  // years since 1900
  bytes[2] = static_cast<uint8_t>(local.tm_mon + 1);
  bytes[3] = static_cast<uint8_t>(local.tm_mday);
  PutLe32(&bytes[4], recordCount);
  PutLe32(&bytes[16], Le32(&bytes[16]) + 1);
}

Result<void> DbfFile::TakeToken(const uint8_t fixed[kFixedHeaderSize], uint32_t records) {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return MakeError(E_FAIL, SysError("Cannot read table", path_));
  std::memcpy(token_.header, fixed, kFixedHeaderSize);
  token_.size = st.st_size;
  token_.mtimeSec = st.st_mtim.tv_sec;
  token_.mtimeNsec = st.st_mtim.tv_nsec;
  token_.ctimeSec = st.st_ctim.tv_sec;
  token_.ctimeNsec = st.st_ctim.tv_nsec;
  knownRecords_ = records;
  return {};
}

Result<std::vector<uint8_t>> DbfFile::LockRecord(uint32_t index) {
  // A descriptor opened for reading cannot take a write lock; say why instead of EBADF.
  TRY(CheckWritable());
  TRY(LockByte(fd_, RecordLockOffset(index), LockMode::kExclusive, lockTimeout_, kRecordLockedMessage));
  auto fail = [&](Error e) -> Result<std::vector<uint8_t>> {
    UnlockByte(fd_, RecordLockOffset(index));
    return e;
  };
  // While the header is the one this object last saw, so are the file's records; otherwise the
  // file says whether the row still exists.
  uint8_t fixed[kFixedHeaderSize];
  auto now = ReadFixed(fixed);
  if (!now) return fail(now.error());
  if (std::memcmp(fixed, token_.header, kFixedHeaderSize) != 0 || index >= knownRecords_) {
    auto state = ReadState();
    if (!state) return fail(state.error());
    if (index >= state.value().records) return fail(MakeError(E_FAIL, kRecordDeletedMessage));
  }
  std::vector<uint8_t> record(header_.fixed.recordLength);
  auto read = PReadAll(fd_, record.data(), record.size(),
                       header_.fixed.headerLength + static_cast<off_t>(index) * header_.fixed.recordLength, path_);
  if (!read) return fail(read.error());
  if (record[0] == kDeletedFlag) return fail(MakeError(E_FAIL, kRecordDeletedMessage));
  return record;
}

void DbfFile::UnlockRecord(uint32_t index) { UnlockByte(fd_, RecordLockOffset(index)); }

Result<DbfFile::WriteOutcome> DbfFile::Append(std::span<const uint8_t> record) {
  TRY(CheckWritable());
  const uint16_t recordLength = header_.fixed.recordLength;
  if (record.size() != recordLength)
    return MakeError(E_INVALIDARG, "Record of the wrong length for table '" + path_ + "'");
  TRY(LockByte(fd_, HeaderLockOffset(), LockMode::kExclusive, lockTimeout_, kTableLockedMessage));
  ByteLockGuard guard(fd_, HeaderLockOffset());
  auto state = ReadState();
  if (!state) return state.error();
  WriteOutcome outcome;
  if (keepsRows_ && !(state.value().token == token_)) {
    auto rows = ReadRows(state.value());
    if (!rows) return rows.error();
    outcome.reloaded = std::move(rows).value();
  }
  outcome.index = state.value().records;
  const off_t at = header_.fixed.headerLength + static_cast<off_t>(outcome.index) * recordLength;
  std::vector<uint8_t> bytes(record.begin(), record.end());
  bytes.push_back(kEndOfFile);
  TRY(PWriteAll(bytes.data(), bytes.size(), at));
  // Bytes that a crashed writer left after the counted rows would otherwise follow our marker.
  const off_t end = at + static_cast<off_t>(bytes.size());
  if (state.value().size > end && ftruncate(fd_, end) != 0)
    return MakeError(E_FAIL, SysError("Cannot write table", path_));
  // The record goes first: killed before the header counts it, the writer leaves a complete
  // record that the next open for writing counts (see ReconcileCount). One flush then makes both
  // durable, so a reader that never repairs (another dBASE tool) sees the new row after a power
  // loss too; a change or deletion leaves the count alone and makes only its record durable.
  uint8_t fixed[kFixedHeaderSize];
  std::memcpy(fixed, state.value().token.header, sizeof fixed);
  NextHeader(fixed, outcome.index + 1);
  TRY(PWriteAll(fixed, sizeof fixed, 0));
  TRY(Flush());
  TRY(TakeToken(fixed, outcome.index + 1));
  if (outcome.reloaded) {
    outcome.reloaded->data.insert(outcome.reloaded->data.end(), record.begin(), record.end());
    outcome.reloaded->records += 1;
  }
  return outcome;
}

Result<uint32_t> DbfFile::PrepareRowChange(uint32_t index, uint8_t fixed[kFixedHeaderSize], WriteOutcome* outcome) {
  outcome->index = index;
  TRY(ReadFixed(fixed));
  // The header lock is held, so a header that is still the one this object last saw means that
  // no engine changed the file since: its rows are those this object knows.
  if (std::memcmp(fixed, token_.header, kFixedHeaderSize) == 0 && index < knownRecords_) return knownRecords_;
  auto state = ReadState();
  if (!state) return state.error();
  if (index >= state.value().records) return MakeError(E_FAIL, kRecordDeletedMessage);
  if (keepsRows_ && !(state.value().token == token_)) {
    auto rows = ReadRows(state.value());
    if (!rows) return rows.error();
    outcome->reloaded = std::move(rows).value();
  }
  std::memcpy(fixed, state.value().token.header, kFixedHeaderSize);
  return state.value().records;
}

Result<DbfFile::WriteOutcome> DbfFile::Write(uint32_t index, std::span<const uint8_t> record) {
  TRY(CheckWritable());
  const uint16_t recordLength = header_.fixed.recordLength;
  if (record.size() != recordLength)
    return MakeError(E_INVALIDARG, "Record of the wrong length for table '" + path_ + "'");
  TRY(LockByte(fd_, HeaderLockOffset(), LockMode::kExclusive, lockTimeout_, kTableLockedMessage));
  ByteLockGuard guard(fd_, HeaderLockOffset());
  WriteOutcome outcome;
  uint8_t fixed[kFixedHeaderSize];
  auto records = PrepareRowChange(index, fixed, &outcome);
  if (!records) return records.error();
  // The header goes first: killed before the record is rewritten, the writer leaves the old row
  // and a moved serial, so tables that load again read the row as the file holds it.
  NextHeader(fixed, records.value());
  TRY(PWriteAll(fixed, sizeof fixed, 0));
  TRY(PWriteDurably(record.data(), record.size(),
                    header_.fixed.headerLength + static_cast<off_t>(index) * recordLength));
  TRY(TakeToken(fixed, records.value()));
  if (outcome.reloaded)
    std::copy(record.begin(), record.end(),
              outcome.reloaded->data.begin() + static_cast<ptrdiff_t>(index) * recordLength);
  return outcome;
}

Result<DbfFile::WriteOutcome> DbfFile::MarkDeleted(uint32_t index) {
  TRY(CheckWritable());
  TRY(LockByte(fd_, RecordLockOffset(index), LockMode::kExclusive, lockTimeout_, kRecordLockedMessage));
  ByteLockGuard recordGuard(fd_, RecordLockOffset(index));
  TRY(LockByte(fd_, HeaderLockOffset(), LockMode::kExclusive, lockTimeout_, kTableLockedMessage));
  ByteLockGuard guard(fd_, HeaderLockOffset());
  WriteOutcome outcome;
  uint8_t fixed[kFixedHeaderSize];
  auto records = PrepareRowChange(index, fixed, &outcome);
  if (!records) return records.error();
  NextHeader(fixed, records.value());
  TRY(PWriteAll(fixed, sizeof fixed, 0));
  const uint8_t flag = kDeletedFlag;
  const uint16_t recordLength = header_.fixed.recordLength;
  TRY(PWriteDurably(&flag, 1, header_.fixed.headerLength + static_cast<off_t>(index) * recordLength));
  TRY(TakeToken(fixed, records.value()));
  if (outcome.reloaded) outcome.reloaded->data[static_cast<size_t>(index) * recordLength] = kDeletedFlag;
  return outcome;
}

}  // namespace dbf
