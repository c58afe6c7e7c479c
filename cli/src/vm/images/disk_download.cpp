// Streaming download, zstd decoding and the checks that make a disk trustworthy by its marker.

#include "cli/src/vm/images/disk_download.hpp"

#include <zstd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "cli/src/vm/images/new_file.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/hex.hpp"

namespace tavrel {

namespace {

constexpr std::size_t kChunk = 1u << 20;
constexpr std::size_t kPrimePiece = 8192;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string errno_text() { return std::strerror(errno); }

std::string path_text(const std::filesystem::path& p) { return p.string(); }

std::string digest_hex(Sha256Stream& hash) {
  Sha256Digest d = hash.finish();
  return hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += std::string(suffix);
  return out;
}

// Writes all of `bytes`; an interrupted write is repeated.
bool write_all(std::FILE* f, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t n = std::fwrite(bytes.data() + done, 1, bytes.size() - done, f);
    if (n == 0) {
      if (errno == EINTR) {
        std::clearerr(f);
        continue;
      }
      return false;
    }
    done += n;
  }
  return true;
}

// Writes a disk's file in order. A disk is flushed to the disk before it is kept: its writing
// starts as it goes, in stretches, so that the flush at the end does not wait for all of it.
class DiskFileWriter {
 public:
  DiskFileWriter(std::FILE* file, std::uint64_t at) : file_(file), written_(at), written_back_(at) {}
  bool write(std::string_view bytes) {
    if (!write_all(file_, bytes)) return false;
    written_ += bytes.size();
    if (written_ - written_back_ >= kWritebackStretch) {
      start_writeback(file_, written_back_, written_ - written_back_);
      written_back_ = written_;
    }
    return true;
  }
  std::uint64_t written() const { return written_; }

 private:
  static constexpr std::uint64_t kWritebackStretch = 32u << 20;
  std::FILE* file_;
  std::uint64_t written_;
  std::uint64_t written_back_;
};

CommandError disk_mismatch(bool qcow2, std::string detail) {
  return with_next_hint(new_command_error(exit_code::kUnexpected, "disk." + std::string(disk_format_name(qcow2)) +
                                                                      " does not match its digest and the manifest: " +
                                                                      detail),
                        "run tavrel vm pull again; if it repeats, tell corvexa");
}

CommandError cannot_write(const std::filesystem::path& path, const std::string& error) {
  return new_command_error(exit_code::kUnexpected, "cannot write " + path_text(path) + ": " + error);
}

// Bytes handed from one stage of the pull to the next in chunks of at most `kChunk`: a few
// chunks at most wait, so the memory stays bounded whatever the disk's size, and the stage in
// front waits while the one behind catches up. The chunks' buffers go round, so no chunk costs
// an allocation once the stages run. Once the reader has stopped, what comes is dropped.
class ChunkQueue {
 public:
  void push(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    while (!bytes.empty()) {
      room_.wait(lock, [&] { return stopped_ || queued_.size() < kQueuedChunks; });
      if (stopped_) return;
      std::string chunk;
      if (!spare_.empty()) {
        chunk = std::move(spare_.back());
        spare_.pop_back();
      }
      const std::size_t n = std::min(bytes.size(), kChunk);
      lock.unlock();  // the copy runs while the reader takes other chunks
      chunk.assign(bytes.data(), n);
      lock.lock();
      bytes.remove_prefix(n);
      if (stopped_) return;
      queued_.push_back(std::move(chunk));
      data_.notify_one();
    }
  }
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    data_.notify_all();
  }
  // Replaces `chunk` with the next one (its old buffer goes round); false at the end.
  bool pop(std::string& chunk) {
    std::unique_lock lock(mutex_);
    data_.wait(lock, [&] { return closed_ || !queued_.empty(); });
    if (chunk.capacity() > 0 && spare_.size() < kQueuedChunks) spare_.push_back(std::move(chunk));
    if (queued_.empty()) return false;
    chunk = std::move(queued_.front());
    queued_.pop_front();
    room_.notify_one();
    return true;
  }
  void stop_reading() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    queued_.clear();
    room_.notify_all();
  }

 private:
  static constexpr std::size_t kQueuedChunks = 8;
  std::mutex mutex_;
  std::condition_variable data_, room_;
  std::deque<std::string> queued_;
  std::vector<std::string> spare_;
  bool closed_ = false;
  bool stopped_ = false;
};

// Reads a queue's chunks as one stream: fills a buffer whole, or up to the end, as `fread` does.
class QueueReader {
 public:
  explicit QueueReader(ChunkQueue& queue) : queue_(queue) {}
  std::size_t read(unsigned char* into, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size && !ended_) {
      if (offset_ == chunk_.size()) {
        offset_ = 0;
        if (!queue_.pop(chunk_)) {
          chunk_.clear();
          ended_ = true;
          break;
        }
      }
      const std::size_t n = std::min(size - filled, chunk_.size() - offset_);
      std::memcpy(into + filled, chunk_.data() + offset_, n);
      filled += n;
      offset_ += n;
    }
    return filled;
  }
  bool ended() const { return ended_; }

 private:
  ChunkQueue& queue_;
  std::string chunk_;
  std::size_t offset_ = 0;
  bool ended_ = false;
};

// Zstd frames begin with this magic number (little-endian); skippable frames with 0x184D2A5?.
bool starts_a_frame(const unsigned char* p, std::size_t n) {
  if (n < 4) return false;
  const std::uint32_t magic = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  return magic == ZSTD_MAGICNUMBER || (magic & 0xFFFFFFF0u) == ZSTD_MAGIC_SKIPPABLE_START;
}

enum class DecodeFailure { kRead, kWrite };
struct DecodeError {
  DecodeFailure kind;
  std::string text;
};

// The decoded disk: its hash and size.
struct Decoded {
  std::string disk_sha256;
  std::uint64_t disk_bytes = 0;
};

// Decodes the layer's zstd frames from `in` into `out`; data after the last frame is left
// unread (the download's hash covers it). Gives the decoded size, or why the layer is no disk.
// `writer_failed` stops it early when the stage behind can no longer write.
std::expected<std::uint64_t, DecodeError> decode_frames(QueueReader& in, ChunkQueue& out, const DiskInfo& info,
                                                        const std::atomic<bool>& writer_failed) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), &ZSTD_freeDStream);
  if (!stream) return std::unexpected(DecodeError{DecodeFailure::kRead, "the zstd decoder could not be made"});
  if (std::size_t rc = ZSTD_DCtx_setParameter(stream.get(), ZSTD_d_windowLogMax, 27); ZSTD_isError(rc)) {
    return std::unexpected(DecodeError{DecodeFailure::kRead, ZSTD_getErrorName(rc)});
  }
  std::vector<unsigned char> in_buf(kChunk);
  std::vector<char> out_buf(kChunk);
  ZSTD_inBuffer input{in_buf.data(), 0, 0};
  std::uint64_t written = 0;
  bool frame_open = false;
  while (!writer_failed.load(std::memory_order_relaxed)) {
    if (input.pos == input.size) {
      const std::size_t n = in.read(in_buf.data(), in_buf.size());
      input = ZSTD_inBuffer{in_buf.data(), n, 0};
      if (n == 0) break;
    }
    if (!frame_open) {
      // Between frames: what follows is either another frame or data after the last one.
      const std::size_t left = input.size - input.pos;
      if (left < 4 && !in.ended()) {
        // Too few bytes to tell: move them to the front and read more behind them.
        std::memmove(in_buf.data(), in_buf.data() + input.pos, left);
        const std::size_t n = in.read(in_buf.data() + left, in_buf.size() - left);
        input = ZSTD_inBuffer{in_buf.data(), left + n, 0};
        continue;
      }
      if (!starts_a_frame(in_buf.data() + input.pos, input.size - input.pos)) {
        if (written == 0 && input.pos == 0) {
          return std::unexpected(DecodeError{DecodeFailure::kRead, "Unknown frame descriptor"});
        }
        break;
      }
    }
    ZSTD_outBuffer output{out_buf.data(), out_buf.size(), 0};
    std::size_t rc = ZSTD_decompressStream(stream.get(), &output, &input);
    if (ZSTD_isError(rc)) return std::unexpected(DecodeError{DecodeFailure::kRead, ZSTD_getErrorName(rc)});
    frame_open = rc != 0;
    if (output.pos > info.size - written) {
      return std::unexpected(DecodeError{DecodeFailure::kRead, "it decodes to more than the manifest's " +
                                                                   std::to_string(info.size) + " bytes"});
    }
    if (output.pos > 0) {
      out.push(std::string_view(out_buf.data(), output.pos));
      written += output.pos;
    }
  }
  if (frame_open && !writer_failed) return std::unexpected(DecodeError{DecodeFailure::kRead, "the file ends inside a zstd frame"});
  return written;
}

// Hashes and writes the decoded disk as its chunks come; `progress` follows the bytes written.
std::expected<Decoded, DecodeError> write_decoded(ChunkQueue& in, const std::filesystem::path& decoded,
                                                  std::atomic<std::uint64_t>& progress) {
  auto cannot = [&] {
    return std::unexpected(DecodeError{DecodeFailure::kWrite, "cannot write " + path_text(decoded) + ": " + errno_text()});
  };
  // Always a fresh file of its own: whatever stood at its name (a link too) is never written through.
  auto opened = open_image_file(decoded, false);
  if (!opened) {
    return std::unexpected(DecodeError{DecodeFailure::kWrite, "cannot write " + path_text(decoded) + ": " + opened.error()});
  }
  File out(opened->file);
  Sha256Stream disk_hash;
  std::string chunk;
  DiskFileWriter writer(out.get(), 0);
  while (in.pop(chunk)) {
    disk_hash.update(chunk);
    if (!writer.write(chunk)) return cannot();
    progress.store(writer.written(), std::memory_order_relaxed);
  }
  if (std::fflush(out.get()) != 0) return cannot();
  return Decoded{digest_hex(disk_hash), writer.written()};
}

// The decoding half of a Hyper-V disk's pull, in two threads of its own behind the download:
// one decodes the layer's frames, one hashes and writes the disk.
class DiskDecoder {
 public:
  DiskDecoder(const std::filesystem::path& decoded, const DiskInfo& info) {
    decoder_ = guarded_thread<std::jthread>("the decoder of a disk layer", [this, &info] {
      // A decoder that threw still lets the writer and the download end, with a failure.
      if (!run_guarded_unit("the decoder of a disk layer", [&] {
            QueueReader reader(layer_);
            decoded_size_ = decode_frames(reader, disk_, info, writer_failed_);
          }))
        decoded_size_ = std::unexpected(DecodeError{DecodeFailure::kRead, "the layer could not be decoded"});
      layer_.stop_reading();
      disk_.close();
    });
    writer_ = guarded_thread<std::jthread>("the writer of a disk", [this, decoded] {
      std::expected<Decoded, DecodeError> written = std::unexpected(DecodeError{DecodeFailure::kWrite, "the disk could not be written"});
      (void)run_guarded_unit("the writer of a disk", [&] { written = write_decoded(disk_, decoded, progress_); });
      if (!written) writer_failed_ = true;
      disk_.stop_reading();
      written_ = std::move(written);
      const std::lock_guard lock(mutex_);
      finished_ = true;
      done_.notify_all();
    });
  }
  ~DiskDecoder() { finish(); }
  // Takes the layer's next bytes.
  void take(std::string_view bytes) { layer_.push(bytes); }
  // Bytes of the disk written so far.
  std::uint64_t written() const { return progress_.load(std::memory_order_relaxed); }
  // The layer is whole: the rest is decoding and writing.
  void end_of_layer() { layer_.close(); }
  // True once the disk is written, waiting at most `wait` for it.
  bool wait_written(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, wait, [&] { return finished_; });
  }
  // Ends the layer and waits for both threads: the disk, or why there is none.
  std::expected<Decoded, DecodeError> finish() {
    layer_.close();
    if (decoder_.joinable()) decoder_.join();
    if (writer_.joinable()) writer_.join();
    // A write failure outranks the decoder's view: the layer may be sound, the disk is full.
    if (!written_) return std::unexpected(written_.error());
    if (!decoded_size_) return std::unexpected(decoded_size_.error());
    return *written_;
  }

 private:
  ChunkQueue layer_;
  ChunkQueue disk_;
  std::atomic<bool> writer_failed_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::atomic<std::uint64_t> progress_{0};
  std::expected<std::uint64_t, DecodeError> decoded_size_{0};
  std::expected<Decoded, DecodeError> written_{Decoded{}};
  std::jthread decoder_;
  std::jthread writer_;
};

}  // namespace

std::string registry_check_hint(std::string_view reference) {
  return "check that " + std::string(reference) +
         " has that variant (--windows) and that this PC is on the lab (tavrel doctor), then run it again; if it "
         "persists, tell corvexa";
}

bool disk_is_already_there(const std::filesystem::path& disk, std::string_view sha256, std::uint64_t size) {
  // A link (or a file with other names) in the disk's place is never the disk.
  if (!is_single_regular_file(disk)) return false;
  std::error_code ec;
  auto length = std::filesystem::file_size(disk, ec);
  if (ec || length != size) return false;
  auto marker = read_file_text(disk_marker_path(disk), 4096);
  if (!marker) return false;
  std::string_view text = *marker;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text == sha256;
}

std::expected<DownloadedLayer, CommandError> download_disk_layer(const BlobSource& source, const LayerRef& layer,
                                                                 std::string_view label,
                                                                 const std::filesystem::path& partial,
                                                                 const ProgressTarget& progress,
                                                                 const LayerBytesSink& sink) {
  // Never through a link: only a file of its own is resumed, anything else makes way for a new one.
  auto opened = open_image_file(partial, true);
  if (!opened) return fail(exit_code::kUnexpected, "cannot open " + path_text(partial) + ": " + opened.error());
  File file(opened->file);
  const std::uint64_t there = opened->length;
  const std::uint64_t offset = there <= layer.size ? there : 0;
  if (auto failure = set_open_file_length(file.get(), offset)) {
    return fail(exit_code::kUnexpected, "cannot write " + path_text(partial) + ": " + *failure);
  }
  std::fseek(file.get(), 0, SEEK_SET);

  Sha256Stream hash;
  std::vector<char> buffer(kChunk);
  std::uint64_t primed = 0;
  while (primed < offset) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPrimePiece, offset - primed));
    std::size_t n = std::fread(buffer.data(), 1, want, file.get());
    if (n == 0) {
      if (std::ferror(file.get()) && errno == EINTR) {
        std::clearerr(file.get());
        continue;
      }
      return fail(exit_code::kUnexpected, "cannot read " + path_text(partial) + ": " +
                                              (std::ferror(file.get()) ? errno_text() : std::string("the file is shorter")));
    }
    hash.update(std::string_view(buffer.data(), n));
    if (sink) sink(std::string_view(buffer.data(), n));
    primed += n;
  }
  std::fseek(file.get(), 0, SEEK_CUR);  // from reading to appending

  TransferSchedule schedule(progress, std::string(label), "downloading", offset, layer.size);
  std::uint64_t done = offset;
  DiskFileWriter writer(file.get(), offset);
  if (offset < layer.size) {
    auto reader = source.blobs.query_registry(source.reference, layer.digest, offset, source.docker_config);
    if (!reader) {
      file.reset();
      if (offset == 0) remove_quietly(partial);
      return fail(with_next_hint(new_command_error(exit_code::kUnavailable,
                                                   "cannot download " + std::string(label) + ": " + reader.error()),
                                 registry_check_hint(source.reference)));
    }
    auto stopped = [&](const std::string& why) {
      return with_next_hint(new_command_error(exit_code::kUnavailable, "the download of " + std::string(label) +
                                                                           " stopped at " + gigabytes_text(done) +
                                                                           " GB of " + gigabytes_text(layer.size) +
                                                                           " GB: " + why),
                            "run tavrel vm pull again: it resumes where it stopped");
    };
    // A length the signed size leaves no room for is refused before a byte is written.
    if (auto announced = (*reader)->announced_length(); announced && *announced > layer.size - offset) {
      finish_transfer_progress(schedule, done);
      file.reset();
      if (offset == 0) remove_quietly(partial);
      return fail(with_next_hint(
          new_command_error(exit_code::kUnexpected, "the registry announced " + std::to_string(*announced) +
                                                        " bytes of " + std::string(label) + " where the image's signed size leaves " +
                                                        std::to_string(layer.size - offset) + ": refusing it"),
          "run tavrel vm pull again; if it repeats, tell corvexa"));
    }
    // Once the signed size is here nothing more is read: a registry that then holds the
    // connection open costs nothing, and the hash decides.
    while (done < layer.size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), layer.size - done));
      auto n = (*reader)->read(buffer.data(), want);
      if (!n) {
        std::fflush(file.get());
        finish_transfer_progress(schedule, done);
        return fail(stopped(n.error()));
      }
      if (*n == 0) break;
      std::string_view piece(buffer.data(), *n);
      hash.update(piece);
      if (sink) sink(piece);
      done += *n;
      schedule.tick(done);
      if (!writer.write(piece)) {
        std::string why = errno_text();
        finish_transfer_progress(schedule, done);
        return fail(cannot_write(partial, why));
      }
    }
    const bool whole = (*reader)->finish() || done == layer.size;
    if (std::fflush(file.get()) != 0) return fail(cannot_write(partial, errno_text()));
    if (!whole) {
      finish_transfer_progress(schedule, done);
      return fail(stopped("the registry stopped sending it"));
    }
  }
  finish_transfer_progress(schedule, done);
  DownloadedLayer out;
  out.sha256 = digest_hex(hash);
  out.bytes = done;
  out.resumed = offset != 0;
  return out;
}

bool adopt_unmarked_disk(const std::filesystem::path& disk, const DiskInfo& info) {
  std::error_code ec;
  if (!std::filesystem::exists(link_status(disk, ec))) return false;
  bool sound = false;
  if (is_single_regular_file(disk) && std::filesystem::file_size(disk, ec) == info.size && !ec) {
    if (File in{open_file(disk, "rb")}) {
      Sha256Stream hash;
      std::vector<char> buffer(kChunk);
      std::uint64_t read = 0;
      while (true) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
        if (n == 0) break;
        hash.update(std::string_view(buffer.data(), n));
        read += n;
      }
      sound = !std::ferror(in.get()) && read == info.size && digest_hex(hash) == info.sha256;
    }
  }
  return sound && write_state_file(disk_marker_path(disk), info.sha256);
}

std::expected<void, CommandError> fetch_disk(const BlobSource& source, const LayerRef& layer, const DiskInfo& info,
                                             const std::filesystem::path& disk, bool qcow2,
                                             const ProgressTarget& progress) {
  const std::filesystem::path partial = partial_disk_path(disk, qcow2);
  const std::filesystem::path decoded_path = with_suffix(disk, ".part");
  const std::string label = qcow2 ? "disk.qcow2" : "disk.vhdx.zst";
  // The Hyper-V disk is decoded while it downloads: the partial file still receives every byte,
  // so a download that stops leaves exactly what a resume needs, and the decoder's output,
  // which no resume reads, goes with it.
  std::optional<std::expected<Decoded, DecodeError>> decoded;
  auto download = [&]() -> std::expected<DownloadedLayer, CommandError> {
    if (qcow2) return download_disk_layer(source, layer, label, partial, progress);
    std::optional<DiskDecoder> decoder(std::in_place, decoded_path, info);
    auto got = download_disk_layer(source, layer, label, partial, progress,
                                   [&](std::string_view bytes) { decoder->take(bytes); });
    if (!got) {
      decoder.reset();
      remove_quietly(decoded_path);
      return got;
    }
    // The decoder may still be behind: its progress from here on is the decoding phase's.
    TransferSchedule schedule(progress, "disk.vhdx.zst into disk.vhdx", "decoding", 0, info.size);
    decoder->end_of_layer();
    while (!decoder->wait_written(std::chrono::milliseconds(50))) schedule.tick(decoder->written());
    decoded = decoder->finish();
    finish_transfer_progress(schedule, decoder->written());
    return got;
  };
  auto downloaded = download();
  if (!downloaded) return std::unexpected(downloaded.error());
  if (downloaded->resumed && "sha256:" + downloaded->sha256 != layer.digest) {
    // The bytes of the earlier attempt are not what the signed manifest names: once from 0.
    remove_quietly(partial);
    remove_quietly(decoded_path);
    decoded.reset();
    downloaded = download();
    if (!downloaded) return std::unexpected(downloaded.error());
  }
  const std::string blob_sha = downloaded->sha256;
  std::string disk_sha = downloaded->sha256;
  std::uint64_t disk_bytes = downloaded->bytes;
  auto drop_partials = [&] {
    remove_quietly(partial);
    remove_quietly(decoded_path);
  };
  if (!qcow2) {
    if (!*decoded) {
      if ((*decoded).error().kind == DecodeFailure::kWrite) {
        remove_quietly(decoded_path);
        return fail(exit_code::kUnexpected, (*decoded).error().text);
      }
      drop_partials();
      return fail(disk_mismatch(false, "it could not be read and decoded (" + (*decoded).error().text + ")"));
    }
    disk_sha = (*decoded)->disk_sha256;
    disk_bytes = (*decoded)->disk_bytes;
  }
  if ("sha256:" + blob_sha != layer.digest) {
    drop_partials();
    return fail(disk_mismatch(qcow2, "its layer's SHA-256 is " + blob_sha + ", expected " + layer.digest));
  }
  if (disk_sha != info.sha256 || disk_bytes != info.size) {
    drop_partials();
    return fail(disk_mismatch(qcow2, "SHA-256 " + disk_sha + " and " + std::to_string(disk_bytes) + " bytes, expected " +
                                         info.sha256 + " and " + std::to_string(info.size) + " bytes"));
  }
  if (!qcow2) remove_quietly(partial);
  const std::filesystem::path& keep = qcow2 ? partial : decoded_path;
  // The disk reaches the disk before its name does, and its name before the marker that later
  // pulls trust without hashing.
  if (auto failure = sync_to_disk(keep)) return fail(cannot_write(keep, *failure));
  std::error_code ec;
  std::filesystem::rename(keep, disk, ec);
  if (ec) return fail(exit_code::kUnexpected, "cannot rename " + path_text(keep) + ": " + ec.message());
  if (auto failure = sync_to_disk(disk.parent_path())) return fail(cannot_write(disk.parent_path(), *failure));
  (void)make_read_only_no_follow(disk);
  auto marker = write_state_file(disk_marker_path(disk), info.sha256);
  if (!marker) {
    return fail(exit_code::kUnexpected, "cannot write " + marker.error().message);
  }
  return {};
}

}  // namespace tavrel
