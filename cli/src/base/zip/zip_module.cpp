// The zip module: libzip behind the table of zip_module.hpp. The program opens it only when an
// archive is read, so that every other command starts without libzip and what it brings.

#include "cli/src/base/zip/zip_module.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

// Copies a message into the caller's buffer, cut to fit and ended with a zero byte. A buffer of
// size 0 is left untouched.
void put(char* error, size_t error_size, const char* text) {
  if (error_size > 0) std::snprintf(error, error_size, "%s", text ? text : "unknown zip error");
}

// The message may belong to the temporary error, so it is copied out before that error is
// released.
void put_code(char* error, size_t error_size, int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  put(error, error_size, zip_error_strerror(&e));
  zip_error_fini(&e);
}

// The archive as the program opened it: libzip reads through the program's handle and never
// opens a file by its name.
struct Source {
  void* source;
  TavrelZipReadAt read_at;
  zip_uint64_t size;
  zip_uint64_t at;
  zip_error_t error;
};

// libzip's callback for each operation on the source. Failures are kept in the state's error,
// which libzip fetches afterwards with ZIP_SOURCE_ERROR.
zip_int64_t read_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* s = static_cast<Source*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      s->at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Reads stop at the known size: with size 100 and position 90, a request for 20 bytes
      // becomes 10. The inner min keeps the unsigned subtraction from wrapping if the position
      // lies past the end, and 0 tells libzip the data has ended.
      const zip_uint64_t n = std::min(length, s->size - std::min(s->at, s->size));
      if (n > 0 && s->read_at(s->source, s->at, n, data) != 0) {
        zip_error_set(&s->error, ZIP_ER_READ, EIO);
        return -1;
      }
      s->at += n;
      return static_cast<zip_int64_t>(n);
    }
    // Closing and freeing leave the program's handle alone; only the state allocated in
    // open_archive is deleted, on ZIP_SOURCE_FREE.
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t to = zip_source_seek_compute_offset(s->at, s->size, data, length, &s->error);
      if (to < 0) return -1;
      s->at = static_cast<zip_uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(s->at);
    // libzip asks which commands it may send, so a command handled above must also be listed here.
    // The -1 ends the argument list.
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Returns the open archive, or null with the reason in the error buffer.
void* open_archive(void* source, TavrelZipReadAt read_at, unsigned long long size, char* error, size_t error_size) {
  auto* state = new Source{source, read_at, size, 0, {}};
  zip_error_init(&state->error);
  zip_error_t why;
  zip_error_init(&why);
  zip_source_t* from = zip_source_function_create(read_source, state, &why);
  zip_t* zip = nullptr;
  // Ownership of the state moves in steps: it is deleted by hand while no source exists, then goes
  // with the source, and once the archive is open it goes with the archive.
  if (!from) {
    zip_error_fini(&state->error);
    delete state;
  } else if (zip = zip_open_from_source(from, ZIP_RDONLY | ZIP_CHECKCONS, &why); !zip) {
    zip_source_free(from);  // frees the state too
  }
  // The message is copied before the error that holds it is released.
  if (!zip) put(error, error_size, zip_error_strerror(&why));
  zip_error_fini(&why);
  return zip;
}

// Discarding writes nothing back, and it releases the source and with it the state.
void close_archive(void* archive) { zip_discard(static_cast<zip_t*>(archive)); }

long long entry_count(void* archive, char* error, size_t error_size) {
  auto* zip = static_cast<zip_t*>(archive);
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0) put(error, error_size, zip_strerror(zip));
  return count;
}

const char* entry_name(void* archive, unsigned long long index, char* error, size_t error_size) {
  auto* zip = static_cast<zip_t*>(archive);
  // The raw flag returns the name's bytes as stored, without converting their encoding. The text
  // belongs to the archive and ends with it.
  const char* name = zip_get_name(zip, index, ZIP_FL_ENC_RAW);
  if (!name) put(error, error_size, zip_strerror(zip));
  return name;
}

void* entry_open(void* archive, unsigned long long index, char* error, size_t error_size) {
  auto* zip = static_cast<zip_t*>(archive);
  zip_file_t* file = zip_fopen_index(zip, index, 0);
  if (!file) put(error, error_size, zip_strerror(zip));
  return file;
}

// Returns the number of bytes read, 0 at the end of the entry, or a negative value with the
// entry's own error text.
long long entry_read(void* entry, void* buffer, unsigned long long size, char* error, size_t error_size) {
  auto* file = static_cast<zip_file_t*>(entry);
  // libzip checks the CRC-32 once the data is read to its end and fails the read on a mismatch.
  const zip_int64_t got = zip_fread(file, buffer, size);
  if (got < 0) put(error, error_size, zip_file_strerror(file));
  return got;
}

// The entry is gone after this call even on failure, so the message is made from the returned code
// and not from the handle.
int entry_close(void* entry, char* error, size_t error_size) {
  const int closed = zip_fclose(static_cast<zip_file_t*>(entry));
  if (closed == 0) return 0;
  put_code(error, error_size, closed);
  return -1;
}

// The functions are matched to the table's fields by position, so their order must follow its
// declaration.
constexpr TavrelZipTable kTable{kZipTableVersion, open_archive, close_archive, entry_count,
                                entry_name,       entry_open,   entry_read,    entry_close};

}  // namespace

// C linkage keeps the symbol's name plain, so it can be looked up by that name in the opened
// module.
extern "C" __attribute__((visibility("default"))) const TavrelZipTable* tavrel_zip_table() { return &kTable; }
