// What the Python Router and Relay objects have in common: the data every node object keeps, the
// frame every method of either class runs in, and the object's life (creation, the garbage
// collector's view of the callables it and its core hold, release).
//
// The frame: take the object's SharedNode lock, borrow the object (shared, or exclusive for the
// methods that change its callable lists), call the core, release, then raise the core's error or
// return the result. The borrow is taken once the lock is held. The lock already keeps other
// threads out (they wait for it), so a borrow conflict can only come from a callback of this
// thread calling back into the object: "Already borrowed" when it wants the object exclusively,
// "Already mutably borrowed" when the running method holds it exclusively.
//
// Each object type supplies its data type, derived from NodeObjectData<Node>, with:
// - kTexts: the texts of its refusals and the class that its argument errors name;
// - for_each_kept(f): f(list) for every list of Python objects the object keeps (its `transmit`
//   list included), for the garbage collector.
#pragma once

#include <Python.h>

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "python_api/py_callable.hpp"
#include "python_api/py_error.hpp"
#include "python_api/py_object.hpp"
#include "python_api/shared_node.hpp"

namespace vrelmox::py {

enum class Borrow { Shared, Exclusive };

// The texts that differ between the node classes.
struct NodeTexts {
  const char* poisoned;  // the object's lock was poisoned by a fault
  const char* busy;      // a wait for the lock would never end
  const char* owner;     // the class named by argument errors ("Relay.add_side_packed()"), or null
};

template <class Node>
struct NodeObjectData {
  using NodeType = Node;

  std::shared_ptr<SharedNode<Node>> shared;
  // The `tx` object of each side id; empty (None) for a removed or never added side.
  std::vector<Ref> transmit;
  // The holders handed to the core, for the garbage collector (see node_traverse).
  CallableSet adopted;

  unsigned shared_borrows = 0;
  bool exclusive_borrow = false;
};

template <class Data>
struct PyNodeObject {
  PyObject_HEAD Data* data;
};

template <class Data>
Data& node_data(PyObject* self) {
  return *reinterpret_cast<PyNodeObject<Data>*>(self)->data;
}

// Takes the lock (already tried by `guard`) and the borrow for a method. False with the Python
// exception set: `texts.poisoned`, `texts.busy`, "Already borrowed" or "Already mutably
// borrowed".
bool enter_node(const NodeLockGuard& guard, Borrow borrow, unsigned& shared_borrows,
                bool& exclusive_borrow, const NodeTexts& texts);

// The locked part of a method: the object's lock, then the borrow. When either fails, the Python
// exception is set and the call is false. Released in reverse order at the end of the scope.
template <class Data>
class NodeCall {
 public:
  using Node = typename Data::NodeType;

  NodeCall(PyObject* self, Borrow borrow)
      : data_(&node_data<Data>(self)), shared_(data_->shared), borrow_(borrow) {
    guard_.emplace(*shared_);
    borrowed_ =
        enter_node(*guard_, borrow, data_->shared_borrows, data_->exclusive_borrow, Data::kTexts);
  }
  ~NodeCall() {
    if (!borrowed_) return;
    if (borrow_ == Borrow::Exclusive) {
      data_->exclusive_borrow = false;
    } else {
      --data_->shared_borrows;
    }
  }
  NodeCall(const NodeCall&) = delete;
  NodeCall& operator=(const NodeCall&) = delete;

  explicit operator bool() const { return borrowed_; }
  // The lock was refused because a fault poisoned it.
  bool poisoned() const { return guard_ && guard_->result() == NodeLock::Acquired::Poisoned; }

  Node& node() const { return shared_->node(); }
  Data& data() const { return *data_; }

 private:
  Data* data_;
  std::shared_ptr<SharedNode<Node>> shared_;  // keeps the node alive for the call
  std::optional<NodeLockGuard> guard_;
  Borrow borrow_;
  bool borrowed_ = false;
};

// Ends a method without a result: raises `status`'s error (chained to a callable's exception the
// capture kept) or returns None.
PyObject* finish_call(CallbackCapture& capture, const Status& status);

// The frame around one core call that returns a Status.
template <class Data, class Body>
PyObject* call_node(PyObject* self, Borrow borrow, Body&& body) {
  CallbackCapture capture;
  Status status;
  {
    NodeCall<Data> call(self, borrow);
    if (!call) return nullptr;
    status = body(call.node());
  }
  return finish_call(capture, status);
}

// A method whose core call gives a value: `convert(value)` is the result object, made while the
// node's lock is held.
template <class Data, class Call, class Convert>
PyObject* read_node(PyObject* self, Call&& call, Convert&& convert) {
  return guarded([&]() -> PyObject* {
    CallbackCapture capture;  // the clock may be a Python callable
    Ref result;
    {
      NodeCall<Data> node_call(self, Borrow::Shared);
      if (!node_call) return nullptr;
      auto value = call(node_call.node());
      if constexpr (requires { value.error(); }) {
        if (!value) return capture.raise(value.error());
      }
      result = Ref::steal(convert(value));
    }
    if (!result || !capture.flush()) return nullptr;
    return result.release();
  });
}

// ---- the object's life -------------------------------------------------------------------------

// A new object of `type` holding `data`; null with an exception set.
template <class Data>
PyObject* new_node_object(PyTypeObject* type, std::unique_ptr<Data> data) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<PyNodeObject<Data>*>(self)->data = data.release();
  return self;
}

// The references the core holds through the adopted holders belong to this object only while
// nothing else shares its core node (another object over the Router singleton, the slot, a
// running call); otherwise they are left out, which at worst keeps a cycle alive.
template <class Data>
bool owns_core_alone(const Data& data) {
  return data.shared && data.shared.use_count() == 1;
}

template <class Data>
int node_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Data* data = reinterpret_cast<PyNodeObject<Data>*>(self)->data;
  if (data == nullptr) return 0;
  int stopped = 0;
  data->for_each_kept([&](const std::vector<Ref>& list) {
    for (const Ref& ref : list) {
      if (stopped == 0 && ref) stopped = visit(ref.get(), arg);
    }
  });
  if (stopped != 0) return stopped;
  if (owns_core_alone(*data)) return data->adopted.traverse(visit, arg);
  return 0;
}

template <class Data>
int node_clear(PyObject* self) {
  Data* data = reinterpret_cast<PyNodeObject<Data>*>(self)->data;
  if (data == nullptr) return 0;
  EntryScope entry;
  if (owns_core_alone(*data)) data->adopted.clear();
  // Moved out first: a released object may run code that reaches this object again.
  std::vector<std::vector<Ref>> released;
  data->for_each_kept([&](std::vector<Ref>& list) {
    released.push_back(std::move(list));
    list.clear();
  });
  return 0;
}

template <class Data>
void node_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  {
    EntryScope entry;  // references released by the core's adapters go at once
    auto* object = reinterpret_cast<PyNodeObject<Data>*>(self);
    std::unique_ptr<Data> data(std::exchange(object->data, nullptr));
    // The core node first (it ends with its last holder), then the object's lists.
    if (data) data->shared.reset();
  }
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

}  // namespace vrelmox::py
