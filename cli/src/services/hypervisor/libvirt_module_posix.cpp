// The libvirt module (Linux only): libvirt's client library behind the table of
// libvirt_module.hpp. The program opens it only when a copy talks to a guest agent, so that every
// other command starts without libvirt and the dozens of libraries behind it.

#include "cli/src/services/hypervisor/libvirt_module.hpp"

#include <libvirt/libvirt-qemu.h>
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct Link {
  virConnectPtr connection = nullptr;
  virDomainPtr domain = nullptr;
};

// libvirt prints every error to standard error unless it is given a handler: the program words
// them itself.
void quiet(void*, virErrorPtr) {}

void put_last_error(char* error, size_t error_size) {
  const char* text = virGetLastErrorMessage();
  if (error_size > 0) std::snprintf(error, error_size, "%s", text ? text : "unknown libvirt error");
}

void* open_link(const char* uri, const char* name, char* error, size_t error_size) {
  virSetErrorFunc(nullptr, quiet);
  auto* link = new Link;
  link->connection = virConnectOpen(uri);
  if (link->connection != nullptr) link->domain = virDomainLookupByName(link->connection, name);
  if (link->domain != nullptr) return link;
  put_last_error(error, error_size);
  if (link->connection != nullptr) virConnectClose(link->connection);
  delete link;
  return nullptr;
}

void close_link(void* opaque) {
  auto* link = static_cast<Link*>(opaque);
  if (link == nullptr) return;
  virDomainFree(link->domain);
  virConnectClose(link->connection);
  delete link;
}

char* agent_command(void* opaque, const char* message, int timeout_seconds, char* error, size_t error_size) {
  auto* link = static_cast<Link*>(opaque);
  char* answer = virDomainQemuAgentCommand(link->domain, message, timeout_seconds, 0);
  if (answer == nullptr) put_last_error(error, error_size);
  return answer;
}

void free_answer(char* answer) { std::free(answer); }

const TavrelLibvirtTable kTable{kLibvirtTableVersion, open_link, close_link, agent_command, free_answer};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TavrelLibvirtTable* tavrel_libvirt_table() { return &kTable; }
