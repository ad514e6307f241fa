// Router methods that edit the route tables: plain and typed route overrides, weights,
// priorities and source selection modes. Each converts its arguments in signature order (a
// source side of None stands for the Router's own packets), makes at most one check of its own
// (a registered data type; a selection mode of 0 to 2, checked before any lock) and calls one
// core setter.
#include <array>
#include <cstddef>

#include "config/registry.hpp"
#include "python_api/py_args.hpp"
#include "python_api/py_error.hpp"
#include "python_api/router_object.hpp"

namespace vrelmox::py {

namespace {

// Each enumerator fixes a parameter's keyword (arg_name) and its conversion and target field
// (convert). A new one needs a case in arg_name, or its keyword is the empty string; without a
// branch in convert it is read as an unsigned 32-bit number into `value`.
enum class Arg { Src, Ty, Dst, Enabled, Weight, Priority, Mode };

constexpr const char* arg_name(Arg arg) {
  switch (arg) {
    case Arg::Src:
      return "src_side_id";
    case Arg::Ty:
      return "ty";
    case Arg::Dst:
      return "dst_side_id";
    case Arg::Enabled:
      return "enabled";
    case Arg::Weight:
      return "weight";
    case Arg::Priority:
      return "priority";
    case Arg::Mode:
      return "mode";
  }
  return "";
}

// The converted arguments of one call; `value` is the weight, priority or mode.
struct RouteArgs {
  SourceSide src;
  // A field whose parameter the method lacks keeps its default. The 0 here is then not looked up
  // as a type, because Params::typed is false.
  std::uint32_t ty = 0;
  std::uint64_t dst = 0;
  bool enabled = false;
  // One field can serve all three because no parameter list below holds more than one of Weight,
  // Priority and Mode.
  std::uint32_t value = 0;
};

// Converts one argument into `out`; false with the conversion's exception set.
bool convert(Arg arg, PyObject* in, RouteArgs& out) {
  const char* name = arg_name(arg);
  // None is special for the source side only; for the other parameters it goes on to the ordinary
  // conversion.
  if (arg == Arg::Src && in == Py_None) {
    out.src = std::nullopt;
    return true;
  }
  if (arg == Arg::Enabled) {
    auto enabled = to_bool(in, name);
    if (enabled) out.enabled = *enabled;
    return enabled.has_value();
  }
  // Read as signed so that -1 gets as far as the range check and its message; 0, 1 and 2 pass, 3
  // is refused.
  if (arg == Arg::Mode) {
    auto mode = to_i32(in, name);
    if (!mode) return false;
    if (*mode < 0 || *mode > 2) {
      raise_value_error("invalid route selection mode");
      return false;
    }
    out.value = static_cast<std::uint32_t>(*mode);
    return true;
  }
  auto number = to_u32(in, name);
  if (!number) return false;
  switch (arg) {
    case Arg::Src:
      out.src = *number;
      break;
    case Arg::Ty:
      out.ty = *number;
      break;
    case Arg::Dst:
      out.dst = *number;
      break;
    // Only Weight and Priority arrive here, as Enabled and Mode have returned above.
    default:
      out.value = *number;
      break;
  }
  return true;
}

// A method's parameter list, fixed at compile time. The order of `Args` is the positional order
// and the order of conversion. SrcTyDst yields the names src_side_id, ty, dst_side_id and a true
// `typed`; SrcDst yields a false one.
template <Arg... Args>
struct Params {
  static constexpr std::array<Arg, sizeof...(Args)> args{Args...};
  static constexpr std::array<const char*, sizeof...(Args)> names{arg_name(Args)...};
  static constexpr bool typed = ((Args == Arg::Ty) || ...);
};

// One route method: `Core` is the Router setter the converted arguments go to.
template <class P, Status (*Core)(Router&, const RouteArgs&)>
PyObject* route_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       const char* function) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, P::args.size()> in{};
    // The required count is the full count, so no slot is left null for the loop below.
    if (!match_arguments({function, P::names, P::args.size()}, args, nargs, kwnames, in)) {
      return nullptr;
    }
    RouteArgs converted;
    // Conversion ends before the router is touched: the first bad argument returns its exception
    // and no route has changed.
    for (std::size_t i = 0; i < P::args.size(); ++i) {
      if (!convert(P::args[i], in[i], converted)) return nullptr;
    }
    // The setter works on the core Router alone, so a shared borrow will do; add_side and
    // remove_side, which also edit RouterData::transmit, take the exclusive one.
    return call_router(self, Borrow::Shared, [&](Router& router) -> Status {
      // The core does not look the type up; an unregistered one is refused here.
      if (P::typed && !SchemaRegistry::global().data_type_exists(converted.ty)) {
        return fail(CoreError::invalid_type());
      }
      return Core(router, converted);
    });
  });
}

// Makes two functions per method: `method`_core, with the uniform signature that route_method
// takes as a template argument, and the entry point Python calls. `call` is pasted after `router.`
// and names the parameter `a`, so for clear_route the core function returns
// router.clear_route(a.src, a.dst). `#method` supplies the function name for argument matching.
#define VRELMOX_ROUTE_METHOD(method, params, call)                                               \
  Status method##_core(Router& router, const RouteArgs& a) {                                     \
    return router.call;                                                                          \
  }                                                                                              \
  PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
    return route_method<params, method##_core>(self, args, nargs, kwnames, #method);             \
  }

using SrcOnly = Params<Arg::Src>;
using SrcDst = Params<Arg::Src, Arg::Dst>;
using SrcDstEnabled = Params<Arg::Src, Arg::Dst, Arg::Enabled>;
using SrcTyDst = Params<Arg::Src, Arg::Ty, Arg::Dst>;
using SrcTyDstEnabled = Params<Arg::Src, Arg::Ty, Arg::Dst, Arg::Enabled>;
using SrcDstWeight = Params<Arg::Src, Arg::Dst, Arg::Weight>;
using SrcDstPriority = Params<Arg::Src, Arg::Dst, Arg::Priority>;
using SrcMode = Params<Arg::Src, Arg::Mode>;

// The parameter lists go in through the aliases above because the preprocessor would split a bare
// Params<Arg::Src, Arg::Dst> at its comma.
VRELMOX_ROUTE_METHOD(set_route, SrcDstEnabled, set_route(a.src, a.dst, a.enabled))
VRELMOX_ROUTE_METHOD(clear_route, SrcDst, clear_route(a.src, a.dst))
VRELMOX_ROUTE_METHOD(set_typed_route, SrcTyDstEnabled,
                     set_typed_route(a.src, a.ty, a.dst, a.enabled))
VRELMOX_ROUTE_METHOD(clear_typed_route, SrcTyDst, clear_typed_route(a.src, a.ty, a.dst))
VRELMOX_ROUTE_METHOD(set_route_weight, SrcDstWeight, set_route_weight(a.src, a.dst, a.value))
VRELMOX_ROUTE_METHOD(clear_route_weight, SrcDst, clear_route_weight(a.src, a.dst))
VRELMOX_ROUTE_METHOD(set_route_priority, SrcDstPriority, set_route_priority(a.src, a.dst, a.value))
VRELMOX_ROUTE_METHOD(clear_route_priority, SrcDst, clear_route_priority(a.src, a.dst))
VRELMOX_ROUTE_METHOD(set_source_route_mode, SrcMode, set_source_route_mode(a.src, a.value))
VRELMOX_ROUTE_METHOD(clear_source_route_mode, SrcOnly, clear_source_route_mode(a.src))

#undef VRELMOX_ROUTE_METHOD

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

// The text before `--` is the signature CPython shows for the method. It is written by hand, so
// its parameter names and order must follow the Params alias used above.
const PyMethodDef kMethods[] = {
    {"set_route", as_method(set_route), kFlags,
     "set_route($self, src_side_id, dst_side_id, enabled)\n--\n\n"},
    {"clear_route", as_method(clear_route), kFlags,
     "clear_route($self, src_side_id, dst_side_id)\n--\n\n"},
    {"set_typed_route", as_method(set_typed_route), kFlags,
     "set_typed_route($self, src_side_id, ty, dst_side_id, enabled)\n--\n\n"},
    {"clear_typed_route", as_method(clear_typed_route), kFlags,
     "clear_typed_route($self, src_side_id, ty, dst_side_id)\n--\n\n"},
    {"set_route_weight", as_method(set_route_weight), kFlags,
     "set_route_weight($self, src_side_id, dst_side_id, weight)\n--\n\n"},
    {"clear_route_weight", as_method(clear_route_weight), kFlags,
     "clear_route_weight($self, src_side_id, dst_side_id)\n--\n\n"},
    {"set_route_priority", as_method(set_route_priority), kFlags,
     "set_route_priority($self, src_side_id, dst_side_id, priority)\n--\n\n"},
    {"clear_route_priority", as_method(clear_route_priority), kFlags,
     "clear_route_priority($self, src_side_id, dst_side_id)\n--\n\n"},
    {"set_source_route_mode", as_method(set_source_route_mode), kFlags,
     "set_source_route_mode($self, src_side_id, mode)\n--\n\n"},
    {"clear_source_route_mode", as_method(clear_source_route_mode), kFlags,
     "clear_source_route_mode($self, src_side_id)\n--\n\n"},
};

}  // namespace

// The span views a static array and carries its length, so the table has no null end entry.
std::span<const PyMethodDef> router_route_methods() {
  return kMethods;
}

}  // namespace vrelmox::py
