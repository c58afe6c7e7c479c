// Streaming download, zstd decoding and the checks that make a disk trustworthy by its marker.

#include "cli/src/vm/images/disk_download.hpp"

#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "cli/src/base/crypto/crypto.hpp"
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

CommandError disk_mismatch(bool qcow2, std::string detail) {
  return with_next_hint(new_command_error(exit_code::kUnexpected, "disk." + std::string(disk_format_name(qcow2)) +
                                                                      " does not match its digest and the manifest: " +
                                                                      detail),
                        "run tavrel vm pull again; if it repeats, tell corvexa");
}

CommandError cannot_write(const std::filesystem::path& path, const std::string& error) {
  return new_command_error(exit_code::kUnexpected, "cannot write " + path_text(path) + ": " + error);
}

// Decoded bytes, their hash and count, and the compressed file's own hash.
struct Decoded {
  std::string disk_sha256;
  std::uint64_t disk_bytes = 0;
  std::string blob_sha256;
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

std::expected<Decoded, DecodeError> decode_vhdx(const std::filesystem::path& compressed,
                                                const std::filesystem::path& decoded, const DiskInfo& info,
                                                const ProgressTarget& progress) {
  File in(open_file(compressed, "rb"));
  if (!in) return std::unexpected(DecodeError{DecodeFailure::kRead, errno_text()});
  File out(open_file(decoded, "wb"));
  if (!out) return std::unexpected(DecodeError{DecodeFailure::kWrite, "cannot write " + path_text(decoded) + ": " + errno_text()});
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), &ZSTD_freeDStream);
  if (!stream) return std::unexpected(DecodeError{DecodeFailure::kRead, "the zstd decoder could not be made"});
  if (std::size_t rc = ZSTD_DCtx_setParameter(stream.get(), ZSTD_d_windowLogMax, 27); ZSTD_isError(rc)) {
    return std::unexpected(DecodeError{DecodeFailure::kRead, ZSTD_getErrorName(rc)});
  }
  TransferSchedule schedule(progress, "disk.vhdx.zst into disk.vhdx", "decoding", 0, info.size);
  Sha256Stream blob_hash;
  Sha256Stream disk_hash;
  std::vector<unsigned char> in_buf(kChunk);
  std::vector<char> out_buf(kChunk);
  ZSTD_inBuffer input{in_buf.data(), 0, 0};
  std::uint64_t written = 0;
  bool frame_open = false;
  bool trailing = false;  // bytes that follow the last frame
  auto refill = [&]() -> std::expected<bool, DecodeError> {
    std::size_t n = std::fread(in_buf.data(), 1, in_buf.size(), in.get());
    if (n == 0 && std::ferror(in.get())) return std::unexpected(DecodeError{DecodeFailure::kRead, errno_text()});
    blob_hash.update(std::string_view(reinterpret_cast<const char*>(in_buf.data()), n));
    input = ZSTD_inBuffer{in_buf.data(), n, 0};
    return n > 0;
  };
  while (!trailing) {
    if (input.pos == input.size) {
      auto more = refill();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    if (!frame_open) {
      // Between frames: what follows is either another frame or data after the last one.
      const std::size_t left = input.size - input.pos;
      if (left < 4 && !std::feof(in.get())) {
        // Too few bytes to tell: move them to the front and read more behind them.
        std::memmove(in_buf.data(), in_buf.data() + input.pos, left);
        std::size_t n = std::fread(in_buf.data() + left, 1, in_buf.size() - left, in.get());
        if (n == 0 && std::ferror(in.get())) return std::unexpected(DecodeError{DecodeFailure::kRead, errno_text()});
        blob_hash.update(std::string_view(reinterpret_cast<const char*>(in_buf.data()) + left, n));
        input = ZSTD_inBuffer{in_buf.data(), left + n, 0};
        continue;
      }
      if (!starts_a_frame(in_buf.data() + input.pos, input.size - input.pos)) {
        if (written == 0 && input.pos == 0) {
          return std::unexpected(DecodeError{DecodeFailure::kRead, "Unknown frame descriptor"});
        }
        trailing = true;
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
      std::string_view piece(out_buf.data(), output.pos);
      disk_hash.update(piece);
      written += output.pos;
      schedule.tick(written);
      if (!write_all(out.get(), piece)) {
        return std::unexpected(DecodeError{DecodeFailure::kWrite, "cannot write " + path_text(decoded) + ": " + errno_text()});
      }
    }
  }
  if (frame_open) return std::unexpected(DecodeError{DecodeFailure::kRead, "the file ends inside a zstd frame"});
  finish_transfer_progress(schedule, written);
  // The compressed hash covers every byte of the file, data after the last frame included:
  // the rest of the buffer was hashed when it was read; read what is left to the end.
  while (true) {
    std::size_t n = std::fread(in_buf.data(), 1, kPrimePiece, in.get());
    if (n == 0) {
      if (std::ferror(in.get())) return std::unexpected(DecodeError{DecodeFailure::kRead, errno_text()});
      break;
    }
    blob_hash.update(std::string_view(reinterpret_cast<const char*>(in_buf.data()), n));
  }
  if (std::fflush(out.get()) != 0) {
    return std::unexpected(DecodeError{DecodeFailure::kWrite, "cannot write " + path_text(decoded) + ": " + errno_text()});
  }
  Decoded d;
  d.disk_sha256 = digest_hex(disk_hash);
  d.disk_bytes = written;
  d.blob_sha256 = digest_hex(blob_hash);
  return d;
}

}  // namespace

std::string registry_check_hint(std::string_view reference) {
  return "check that " + std::string(reference) +
         " has that variant (--windows) and that this PC is on the lab (tavrel doctor), then run it again; if it "
         "persists, tell corvexa";
}

bool disk_is_already_there(const std::filesystem::path& disk, std::string_view sha256, std::uint64_t size) {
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
                                                                 const ProgressTarget& progress) {
  std::error_code ec;
  std::uint64_t there = std::filesystem::exists(partial, ec) ? std::filesystem::file_size(partial, ec) : 0;
  if (ec) there = 0;
  const std::uint64_t offset = there <= layer.size ? there : 0;
  {
    // Created when missing, never truncated here.
    File create(open_file(partial, "ab"));
    if (!create) return fail(exit_code::kUnexpected, "cannot open " + path_text(partial) + ": " + errno_text());
  }
  std::filesystem::resize_file(partial, offset, ec);
  if (ec) return fail(exit_code::kUnexpected, "cannot write " + path_text(partial) + ": " + ec.message());
  File file(open_file(partial, "r+b"));
  if (!file) return fail(exit_code::kUnexpected, "cannot open " + path_text(partial) + ": " + errno_text());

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
    primed += n;
  }
  std::fseek(file.get(), 0, SEEK_CUR);  // from reading to appending

  TransferSchedule schedule(progress, std::string(label), "downloading", offset, layer.size);
  std::uint64_t done = offset;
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
    while (true) {
      auto n = (*reader)->read(buffer.data(), buffer.size());
      if (!n) {
        std::fflush(file.get());
        finish_transfer_progress(schedule, done);
        return fail(stopped(n.error()));
      }
      if (*n == 0) break;
      if (*n > layer.size - done) {
        // More than the signed manifest names: nothing past it is written, and the bytes so far
        // are not trusted either.
        finish_transfer_progress(schedule, done);
        file.reset();
        remove_quietly(partial);
        return fail(with_next_hint(
            new_command_error(exit_code::kUnexpected, "the registry sent more of " + std::string(label) +
                                                          " than the image's signed size of " +
                                                          std::to_string(layer.size) + " bytes: refusing it"),
            "run tavrel vm pull again; if it repeats, tell corvexa"));
      }
      std::string_view piece(buffer.data(), *n);
      hash.update(piece);
      done += *n;
      schedule.tick(done);
      if (!write_all(file.get(), piece)) {
        std::string why = errno_text();
        finish_transfer_progress(schedule, done);
        return fail(cannot_write(partial, why));
      }
    }
    const bool whole = (*reader)->finish();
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

std::expected<void, CommandError> fetch_disk(const BlobSource& source, const LayerRef& layer, const DiskInfo& info,
                                             const std::filesystem::path& disk, bool qcow2,
                                             const ProgressTarget& progress) {
  const std::filesystem::path partial = partial_disk_path(disk, qcow2);
  const std::filesystem::path decoded_path = with_suffix(disk, ".part");
  const std::string label = qcow2 ? "disk.qcow2" : "disk.vhdx.zst";
  auto downloaded = download_disk_layer(source, layer, label, partial, progress);
  if (!downloaded) return std::unexpected(downloaded.error());
  if (downloaded->resumed && "sha256:" + downloaded->sha256 != layer.digest) {
    // The bytes of the earlier attempt are not what the signed manifest names: once from 0.
    remove_quietly(partial);
    downloaded = download_disk_layer(source, layer, label, partial, progress);
    if (!downloaded) return std::unexpected(downloaded.error());
  }
  std::string blob_sha = downloaded->sha256;
  std::string disk_sha = downloaded->sha256;
  std::uint64_t disk_bytes = downloaded->bytes;
  auto drop_partials = [&] {
    remove_quietly(partial);
    remove_quietly(decoded_path);
  };
  if (!qcow2) {
    auto decoded = decode_vhdx(partial, decoded_path, info, progress);
    if (!decoded) {
      if (decoded.error().kind == DecodeFailure::kWrite) {
        remove_quietly(decoded_path);
        return fail(exit_code::kUnexpected, decoded.error().text);
      }
      drop_partials();
      return fail(disk_mismatch(false, "it could not be read and decoded (" + decoded.error().text + ")"));
    }
    blob_sha = decoded->blob_sha256;
    disk_sha = decoded->disk_sha256;
    disk_bytes = decoded->disk_bytes;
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
  std::filesystem::permissions(disk,
                               std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                   std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove, ec);
  auto marker = write_state_file(disk_marker_path(disk), info.sha256);
  if (!marker) {
    return fail(exit_code::kUnexpected, "cannot write " + path_text(disk_marker_path(disk)) + ": " + marker.error().message);
  }
  return {};
}

}  // namespace tavrel
