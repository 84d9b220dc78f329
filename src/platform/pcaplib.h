// The capture library (libpcap's API), loaded at run time and never linked:
// the program starts and runs on a machine without it and picks it up once
// it is installed. On Windows it is wpcap.dll from the system directory's
// Npcap folder; on Linux libpcap.so.1, else libpcap.so.0.8.
//
// libpcap's header is included for its types only.
#pragma once

#include <pcap/pcap.h>

#include <string>

namespace companion::platform {

// The library's functions. Every pointer is set, except the optional ones
// marked below, which are null when the library lacks them.
struct PcapLib {
  const char* (*libVersion)();
  int (*findAllDevs)(pcap_if_t**, char*);
  void (*freeAllDevs)(pcap_if_t*);
  pcap_t* (*create)(const char*, char*);
  int (*setSnaplen)(pcap_t*, int);
  int (*setPromisc)(pcap_t*, int);
  int (*setTimeout)(pcap_t*, int);
  int (*setImmediateMode)(pcap_t*, int);    // optional
  int (*setBufferSize)(pcap_t*, int);
  int (*setTstampPrecision)(pcap_t*, int);  // optional
  int (*activate)(pcap_t*);
  int (*getTstampPrecision)(pcap_t*);       // optional
  int (*lookupNet)(const char*, bpf_u_int32*, bpf_u_int32*, char*);
  int (*compile)(pcap_t*, bpf_program*, const char*, int, bpf_u_int32);
  int (*setFilter)(pcap_t*, bpf_program*);
  void (*freeCode)(bpf_program*);
  int (*datalink)(pcap_t*);
  int (*nextEx)(pcap_t*, pcap_pkthdr**, const u_char**);
  char* (*getErr)(pcap_t*);
  void (*close)(pcap_t*);
  const char* (*statusToStr)(int);          // optional
  int (*stats)(pcap_t*, pcap_stat*);        // optional
};

// The loaded library, or null when it is missing or lacks a function that
// is not optional; each call that finds nothing tries again. Once loaded
// the library stays loaded for the life of the process and later calls
// return at once. Safe from any thread.
const PcapLib* loadPcapLib();

// Fills lib through lookup (a symbol's address by name, null when absent).
// False when a function that is not optional is missing.
bool resolvePcapLib(PcapLib& lib, void* (*lookup)(void* module, const char* name), void* module);

// One log line telling how to grant the program what capturing needs, for
// when the system refused it; empty where there is nothing to grant.
std::string capturePermissionHint();

}  // namespace companion::platform
