// The bridge between the resampling steps (barmill.cpp) and the fused kernel
// (kernel.h): decides, call by call and field by field, whether the kernel
// reproduces what the numpy steps would give, and prepares its columns and
// groups when it does.  Everything it cannot prove exact stays with the
// numpy steps, which remain the reference.
//
// What it relies on: exact ndarrays, numpy bound as `np`, table entries that
// are the texts "first"/"last" or the very ufuncs maximum/minimum/add,
// fields of the types the kernel knows.  Python code that runs in between
// (a table's __getitem__, a key's __eq__, a warning hook, a host function)
// may re-type, reshape or free what the kernel reads, so every layout is
// held with strong references and checked again before use.
#pragma once

// Python.h before any system header: its configuration picks the feature
// macros, and a C library that set them first makes them redefined.
#include "../runtime/runtime.h"

#include <memory>
#include <type_traits>

namespace fused {

// How a field is folded over its groups, by its table entry.
enum class Agg { last, first, ufunc };

// Fills one field of the result through the numpy steps.  Non-owning: it
// refers to a callable that outlives it.
class FieldFill {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FieldFill>>>
  explicit FieldFill(F& f)
      : obj_(&f), call_([](void* o, PyObject* name, Agg kind, PyObject* agg) {
          return (*static_cast<F*>(o))(name, kind, agg);
        }) {}
  bool operator()(PyObject* name, Agg kind, PyObject* agg) const {
    return call_(obj_, name, kind, agg);
  }

 private:
  void* obj_;
  bool (*call_)(void*, PyObject*, Agg, PyObject*);
};

// Records the numpy objects the kernel stands in for (module level, after
// `np` is bound).  Without them every call takes the numpy steps.
void setup(rt::Module& m);

// Fields waiting for one shared kernel pass over the input, in table order.
class Batch;
struct BatchDeleter {
  void operator()(Batch* b) const;
};
using BatchPtr = std::unique_ptr<Batch, BatchDeleter>;

// A batch over groups of `r` bars of `bars` into `result`, or null when the
// kernel does not reproduce this call.  `plain` fills what it hands back.
BatchPtr count_batch(PyObject* g, PyObject* bars, PyObject* r, PyObject* result,
                     PyObject* result_len, FieldFill plain);

// A batch over the groups starting at `indexes` (strictly increasing
// positions in `bars`), or null.  The starts are read from `indexes` as it
// is at each pass; it must outlive the batch.
BatchPtr minute_batch(PyObject* g, PyObject* bars, PyObject* indexes, PyObject* result,
                      Py_ssize_t count, FieldFill plain);

// The fields of the result come from `names`, an exact tuple, by position.
// Fields wait for a shared pass only while their look-ups run no Python code,
// so they are consecutive.  When the pass leaves one of them to the numpy
// steps, those fill it at once (its warnings and errors come before anything
// of a later field), the later waiting fields are dropped and the field loop
// goes back to the field after it: looking those up again is unobservable,
// and whatever the numpy step's hooks changed counts.  Each call below may
// set that field (`resume`); the loop must then go there before anything else.

// The table entry for `name` (FIELD_AGG_FUNCTIONS[name], the table found in
// the namespace now), running the waiting fields first whenever the look-up
// could run Python code.  Null without an exception when the loop must
// resume elsewhere.
rt::Ref look_up(Batch& batch, PyObject* g, PyObject* names, PyObject* name);

// 1 when the kernel takes field `field` (now or in the batch's pass), 0 when
// the numpy steps must fill it (the waiting fields have then been run), -1 on
// error.
int take(Batch& batch, Py_ssize_t field, PyObject* name, PyObject* agg);

// Runs the waiting fields; false with the exception of a numpy step.
bool flush(Batch& batch);

// The field the loop must go back to, once (then -1); -1 when none.
Py_ssize_t resume(Batch& batch);

// How the kernel stands in for np.arange(0, end, r) and the search over it
// on the minute grid.
struct Grid {
  long long step = 0, length = -1;
  bool floats = false;
  bool planned() const { return length >= 0; }
};

// The grid for ordinals `minutes` and end M + 1 when the kernel may stand in
// for it: `arange` must be numpy's own (nobody can then see whether it was
// called) and the arithmetic exact.  Not planned otherwise.
Grid plan_grid(PyObject* g, PyObject* arange, PyObject* minutes, PyObject* end, PyObject* r);

// What minutes.searchsorted(np.arange(0, end, r)) gives, from the ordinals as
// they are now; null without an exception when the kernel cannot give it
// (unsorted ordinals, a type changed since the grid was planned).
rt::Ref grid_positions(PyObject* minutes, const Grid& grid);

}  // namespace fused
