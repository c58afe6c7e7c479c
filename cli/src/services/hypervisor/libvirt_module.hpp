#pragma once
// The boundary between the program and its libvirt module (libtavrel_libvirt.so): a table of plain
// C functions, so that nothing of libvirt's types crosses it. A link is one connection and one
// domain, opaque here. Every function that can fail writes libvirt's reason into `error` (at most
// `error_size` bytes, NUL included).

#include <cstddef>

extern "C" {

struct TavrelLibvirtTable {
  int version;
  // Connects to `uri` and finds the domain `name`; null on failure.
  void* (*open)(const char* uri, const char* name, char* error, size_t error_size);
  void (*close)(void* link);
  // Sends one QEMU guest agent message and waits at most `timeout_seconds` for its answer: the
  // answer's text (to free with `free_answer`), or null on failure.
  char* (*agent_command)(void* link, const char* message, int timeout_seconds, char* error, size_t error_size);
  void (*free_answer)(char* answer);
};

}  // extern "C"

inline constexpr int kLibvirtTableVersion = 1;
inline constexpr const char* kLibvirtModuleEntry = "tavrel_libvirt_table";
using TavrelLibvirtEntryFn = const TavrelLibvirtTable* (*)();
