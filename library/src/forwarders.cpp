// The VB forwarders: for every function with a forwarder, an entry VBName of its own that
// calls Name with the same arguments and returns its result unchanged. In the 32-bit Windows
// build they use the stdcall convention (the callee removes its arguments), elsewhere the
// platform's one convention. They add no checks, no exception handling and no state.
//
// Everything here is generated from the export table, which also gets checked against the
// declarations of vortaq.h: a row whose parameter types differ from the header fails to
// compile.
#include <cstdint>
#include <type_traits>

#include "vortaq.h"

#if defined(_WIN32) && !defined(_WIN64)
#define VQ_FORWARDER_CALL __attribute__((stdcall))
#else
#define VQ_FORWARDER_CALL
#endif

// On Windows the .def file decides what is exported; elsewhere the objects are built with
// hidden visibility and the forwarders are made visible here.
#if defined(_WIN32)
#define VQ_FORWARDER_VISIBLE
#else
#define VQ_FORWARDER_VISIBLE __attribute__((visibility("default")))
#endif

#define VQ_SAME_AS_HEADER(Name, params)                                                  \
  static_assert(std::is_same_v<decltype(&Name), uint32_t(VORTAQ_CALL*) params>,          \
                "exports.inc: the parameters of " #Name " differ from vortaq.h");

#define VQ_FORWARDER(VBName, Name, params, args)                                            \
  extern "C" VQ_FORWARDER_VISIBLE uint32_t VQ_FORWARDER_CALL VBName params;              \
  extern "C" uint32_t VQ_FORWARDER_CALL VBName params { return Name args; }

#define VQ_FORWARDER_TRIPLE(Name, params, args) VQ_FORWARDER(VB##Name, Name, params, args)
#define VQ_FORWARDER_NOVB(Name, params, args)
#define VQ_FORWARDER_SINGLE(Name, params, args)

#define VQ_EXPORT(ordinal, kind, Name, params, args) \
  VQ_SAME_AS_HEADER(Name, params)                    \
  VQ_FORWARDER_##kind(Name, params, args)

// A second name of a function. On Windows the .def file puts Name and _Name on Target's entry
// and VBName on VBTarget's; elsewhere there are no module-definition files, so both names are
// entries of their own that call Target.
#if defined(_WIN32)
#define VQ_ALIAS_ENTRIES(Name, Target, params, args)
#else
#define VQ_ALIAS_ENTRIES(Name, Target, params, args)                \
  extern "C" uint32_t Name params { return Target args; }           \
  VQ_FORWARDER(VB##Name, Target, params, args)
#endif

#define VQ_ALIAS(ordinal, Name, Target, params, args)                                   \
  VQ_SAME_AS_HEADER(Name, params)                                                       \
  static_assert(std::is_same_v<decltype(&Name), decltype(&Target)>,                     \
                "exports.inc: " #Name " and " #Target " must have the same parameters"); \
  VQ_ALIAS_ENTRIES(Name, Target, params, args)

#include "../exports.inc"
