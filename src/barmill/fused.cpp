// The bridge to the fused kernel: see fused.h.
#include "fused.h"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "kernel.h"

namespace fused {
namespace {

using rt::Ref;

rt::Name n_np("np"), n_table("FIELD_AGG_FUNCTIONS"), n_last("last"), n_first("first");

// ------------------------------------------------------------------ numpy

// The numpy objects the kernel stands in for, compared by identity only.
// Each is held for the life of the process: made whole by the exec step,
// then published at once, so that a call in any thread sees all or none.
struct Numpy {
  PyObject* module;  // the numpy module imported at module level
  PyObject* maximum;
  PyObject* minimum;
  PyObject* add;
  PyObject* arange;
};
std::atomic<const Numpy*> g_numpy{nullptr};

const Numpy* numpy() { return g_numpy.load(std::memory_order_acquire); }

// Records them; without them (numpy's C API failing to load, say) every call
// takes the plain steps.
void setup_numpy(rt::Module& m) {
  Ref np = m.get("np");
  Ref objs[4] = {rt::attr(np.get(), "maximum"), rt::attr(np.get(), "minimum"),
                 rt::attr(np.get(), "add"), rt::attr(np.get(), "arange")};
  if (!objs[0] || !objs[1] || !objs[2] || !objs[3] || PyArray_ImportNumPyAPI() < 0) {
    PyErr_Clear();
    return;
  }
  // An exec run again after a failed import publishes new ones; what a
  // running call read stays alive.
  g_numpy.store(new Numpy{np.release(), objs[0].release(), objs[1].release(), objs[2].release(),
                          objs[3].release()},
                std::memory_order_release);
}

// MORVEL_BARMILL_PLAIN=1 forces the plain steps; tests and benchmarks use it
// to compare both in one process, so it is read at every call.
bool kernel_allowed(PyObject* g) {
  const Numpy* state = numpy();
  if (!state) return false;
  const char* plain = std::getenv("MORVEL_BARMILL_PLAIN");
  if (plain && std::strcmp(plain, "1") == 0) return false;
  PyObject* key = n_np.get();
  Ref np;
  if (!key || rt::dict_get(g, key, &np) < 0)
    PyErr_Clear();  // the plain steps report a missing `np` themselves
  return np.get() == state->module;
}

// Whether every key of a dict is an exact str: looking up an exact str in
// such a dict compares texts only and can run no Python code.
bool str_keyed(PyObject* dict) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  bool all_str = true;
  RT_BEGIN_CRITICAL_SECTION(dict);
  while (all_str && PyDict_Next(dict, &pos, &key, &value)) all_str = PyUnicode_CheckExact(key);
  RT_END_CRITICAL_SECTION();
  return all_str;
}

// ------------------------------------------------------------------ layouts

// A one-dimensional exact ndarray of records.
PyArrayObject* record_array(PyObject* o) {
  if (!PyArray_CheckExact(o)) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_NDIM(a) != 1 || !PyDataType_HASFIELDS(PyArray_DESCR(a))) return nullptr;
  return a;
}

// What the kernel relies on of a record array: where its records are, how
// many, and their record type (held, with its fields, so that a replaced
// type cannot come back at the same address).  The fields are looked up by
// exact texts only, which needs exact-str keys.
struct Layout {
  PyArrayObject* array = nullptr;
  Ref descr, fields;
  char* data = nullptr;
  npy_intp stride = 0, length = 0;

  bool take(PyArrayObject* a) {
    PyArray_Descr* d = PyArray_DESCR(a);
    PyObject* f = PyDataType_FIELDS(d);
    if (!f || !PyDict_CheckExact(f) || !str_keyed(f)) return false;
    array = a;
    descr = Ref::borrow(reinterpret_cast<PyObject*>(d));
    fields = Ref::borrow(f);
    data = PyArray_BYTES(a);
    stride = PyArray_STRIDES(a)[0];
    length = PyArray_DIM(a, 0);
    return true;
  }

  bool unchanged() const {
    PyArray_Descr* d = PyArray_DESCR(array);
    return PyArray_NDIM(array) == 1 && reinterpret_cast<PyObject*>(d) == descr.get() &&
           PyDataType_FIELDS(d) == fields.get() && PyArray_BYTES(array) == data &&
           PyArray_STRIDES(array)[0] == stride && PyArray_DIM(array, 0) == length;
  }

  // The lowest and one past the highest byte address of the records.
  void bounds(std::uintptr_t* lo, std::uintptr_t* hi) const {
    auto first = reinterpret_cast<std::uintptr_t>(data);
    std::uintptr_t span = static_cast<std::uintptr_t>(length - 1) *
                          static_cast<std::uintptr_t>(stride < 0 ? -stride : stride);
    *lo = stride < 0 ? first - span : first;
    *hi = *lo + span + static_cast<std::uintptr_t>(PyDataType_ELSIZE(PyArray_DESCR(array)));
  }
};

// The result must not share memory with the input: the kernel reads one
// while it writes the other.  np.empty never gives such an array, but np.empty
// can be replaced.
bool disjoint(const Layout& in, const Layout& out) {
  if (in.length == 0 || out.length == 0) return true;
  std::uintptr_t in_lo, in_hi, out_lo, out_hi;
  in.bounds(&in_lo, &in_hi);
  out.bounds(&out_lo, &out_hi);
  return in_hi <= out_lo || out_hi <= in_lo;
}

bool kernel_type(PyArray_Descr* d, kernel::Type* t) {
  if (PyDataType_HASSUBARRAY(d) || PyDataType_HASFIELDS(d) || !PyArray_ISNBO(d->byteorder))
    return false;
  switch (d->type_num) {
    case NPY_BOOL:
      *t = kernel::Type::boolean;
      return true;
    case NPY_FLOAT:
      *t = kernel::Type::f32;
      return true;
    case NPY_DOUBLE:
      *t = kernel::Type::f64;
      return true;
    default:
      break;
  }
  if (!PyTypeNum_ISINTEGER(d->type_num)) return false;
  static const kernel::Type s[] = {kernel::Type::i8, kernel::Type::i16, kernel::Type::i32,
                                   kernel::Type::i64};
  static const kernel::Type u[] = {kernel::Type::u8, kernel::Type::u16, kernel::Type::u32,
                                   kernel::Type::u64};
  int log2 = 0;
  for (npy_intp size = PyDataType_ELSIZE(d); size > 1; size >>= 1) ++log2;
  if (log2 > 3 || (npy_intp(1) << log2) != PyDataType_ELSIZE(d)) return false;
  *t = PyTypeNum_ISSIGNED(d->type_num) ? s[log2] : u[log2];
  return true;
}

// Whether numpy moves a value of this type as its bytes.  Array assignment
// between equal types copies bytes ("first", and "last" but for the final
// bar); the final bar of "last" goes through a numpy scalar, which keeps the
// bytes of integers, floats and complex numbers up to 64-bit parts,
// datetimes, bytes and raw void, turns a bool into 0 or 1 (the kernel does
// that too) and decodes text (failing on a code point past U+10FFFF) or
// extended precision (whose padding and non-canonical forms do not survive).
bool byte_copy(PyArray_Descr* d, kernel::Op op) {
  if (PyDataType_REFCHK(d) || PyDataType_HASFIELDS(d)) return false;
  if (PyDataType_HASSUBARRAY(d)) return byte_copy(PyDataType_SUBARRAY(d)->base, kernel::Op::first);
  // Types numpy does not define itself may own memory or copy otherwise.
  if (d->type_num < 0 || d->type_num >= NPY_NTYPES_LEGACY) return false;
  if (op == kernel::Op::first) return true;
  switch (d->kind) {
    case 'b':
    case 'i':
    case 'u':
    case 'M':
    case 'm':
    case 'S':
    case 'V':
      return true;
    case 'f':
      return PyDataType_ELSIZE(d) <= 8;
    case 'c':
      return PyDataType_ELSIZE(d) <= 16;
    default:
      return false;
  }
}

// (field type, offset) of `name` in a record type whose fields dict has
// exact-str keys only; false if it has no such field.
// The field's type stays alive with the record type the layout holds.
bool field_of(const Layout& l, PyObject* name, PyArray_Descr** type, npy_intp* offset) {
  Ref entry;
  if (rt::dict_get(l.fields.get(), name, &entry) <= 0 || !PyTuple_Check(entry.get()) ||
      PyTuple_GET_SIZE(entry.get()) < 2 || !PyLong_CheckExact(PyTuple_GET_ITEM(entry.get(), 1))) {
    PyErr_Clear();
    return false;
  }
  *type = reinterpret_cast<PyArray_Descr*>(PyTuple_GET_ITEM(entry.get(), 0));
  *offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry.get(), 1));
  if (*offset < 0) PyErr_Clear();
  return *offset >= 0;
}

// How the kernel fills one column; false when it cannot do so exactly.
// `name` must be an exact str.
bool describe(const Layout& bars, const Layout& result, PyObject* name, kernel::Op op,
              kernel::Column* c) {
  PyArray_Descr *in, *out;
  npy_intp in_offset, out_offset;
  kernel::Type type = kernel::Type::u8;
  if (!field_of(bars, name, &in, &in_offset)) return false;
  if (op == kernel::Op::first || op == kernel::Op::last) {
    if (!byte_copy(in, op)) return false;
    if (in->type_num == NPY_BOOL) type = kernel::Type::boolean;
  } else if (!kernel_type(in, &type)) {
    return false;
  }
  // Only now, with `in` known to hold no sub-records (whose comparison
  // could reach Python code), is the result's type compared with it.
  if (!field_of(result, name, &out, &out_offset) ||
      PyDataType_ELSIZE(in) != PyDataType_ELSIZE(out) || !PyArray_EquivTypes(in, out))
    return false;
  *c = kernel::Column{op,
                      type,
                      static_cast<std::size_t>(PyDataType_ELSIZE(in)),
                      static_cast<std::size_t>(in_offset),
                      static_cast<std::size_t>(out_offset),
                      false};
  return true;
}

// Work below this many values is not worth dropping the interpreter lock for.
constexpr npy_intp kThreadsFrom = 1 << 15;

// Whether `count` items of `each` values reach kThreadsFrom (no overflow).
bool worth_threads(npy_intp count, npy_intp each) {
  return each > 0 && count >= (kThreadsFrom + each - 1) / each;
}

// The kernel's operation for a table entry: the exact texts "last" and
// "first" and the table's own ufuncs, told apart without running any code.
// 0 for anything else, -1 on error.
int kernel_op(PyObject* agg, kernel::Op* op) {
  if (PyUnicode_CheckExact(agg)) {
    int last = rt::equals(agg, n_last);
    int first = last == 0 ? rt::equals(agg, n_first) : 0;
    if (last < 0 || first < 0) return -1;
    *op = last ? kernel::Op::last : kernel::Op::first;
    return last || first;
  }
  const Numpy* state = numpy();
  if (!state) return 0;
  if (agg == state->maximum)
    *op = kernel::Op::max;
  else if (agg == state->minimum)
    *op = kernel::Op::min;
  else if (agg == state->add)
    *op = kernel::Op::add;
  else
    return 0;
  return 1;
}

Agg agg_of(kernel::Op op) {
  return op == kernel::Op::first ? Agg::first : op == kernel::Op::last ? Agg::last : Agg::ufunc;
}

// The kernel's view of the result, when it is the array np.empty should give.
PyArrayObject* kernel_result(PyObject* result, npy_intp length) {
  PyArrayObject* a = record_array(result);
  if (!a || PyArray_DIM(a, 0) != length || !PyArray_ISCARRAY(a)) return nullptr;
  return a;
}

// A positive int that the kernel's 64-bit arithmetic holds with room to spare.
long long kernel_step(PyObject* r) {
  if (!PyLong_CheckExact(r)) return 0;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(r, &overflow);
  if (v == -1 && PyErr_Occurred()) PyErr_Clear();
  return overflow || v < 1 || v > (1LL << 40) ? 0 : v;
}

// A one-dimensional exact ndarray of a kernel type: minute ordinals, starts.
bool kernel_series(PyObject* o, kernel::Series* s) {
  if (!PyArray_CheckExact(o)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_NDIM(a) != 1 || !kernel_type(PyArray_DESCR(a), &s->type)) return false;
  *s = kernel::Series{PyArray_BYTES(a), PyArray_STRIDES(a)[0], PyArray_DIM(a, 0), s->type};
  return true;
}

bool float_series(const kernel::Series& s) {
  return s.type == kernel::Type::f32 || s.type == kernel::Type::f64;
}

// Group starts that the numpy steps use as the kernel does: integers that
// index by position (bools index as a mask) and that reduceat casts safely
// to intp (it refuses uint64).
bool start_series(PyObject* o, kernel::Series* s) {
  return kernel_series(o, s) && !float_series(*s) && s->type != kernel::Type::boolean &&
         s->type != kernel::Type::u64;
}

}  // namespace

// ------------------------------------------------------------------ batches

class Batch {
 public:
  explicit Batch(FieldFill plain) : plain_(plain) {}

  // Takes the layouts of input and result for a pass over `groups`, which
  // were formed from the input as it is now.
  bool start(PyArrayObject* bars, PyArrayObject* result, const kernel::Groups& groups) {
    if (!bars_.take(bars) || !result_.take(result) || !disjoint(bars_, result_)) return false;
    groups_ = groups;
    return true;
  }

  // The same over `count` groups that start where `indexes` says, read
  // before the first pass and again after any Python code: the numpy steps
  // read that array afresh for each field, and code of an earlier field
  // (a foreign reduceat, a warning hook, a table's look-up) may change it.
  bool start_at(PyArrayObject* bars, PyArrayObject* result, PyObject* indexes, std::int64_t count) {
    try {
      starts_.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
      return false;
    }
    indexes_ = indexes;
    return start(bars, result, kernel::Groups{count, PyArray_DIM(bars, 0), 0, starts_.data()});
  }

  Ref look_up(PyObject* g, PyObject* names, PyObject* name);
  int take(Py_ssize_t field, PyObject* name, PyObject* agg);
  bool flush();
  Py_ssize_t resume() {
    Py_ssize_t field = resume_;
    resume_ = -1;
    return field;
  }

 private:
  bool fresh() const { return !dead_ && bars_.unchanged() && result_.unchanged(); }
  bool overlaps(const kernel::Column& c) const;
  bool read_starts();
  // Python code may run, or may have run: what the batch read of Python
  // objects it does not hold the layout of must be read again.
  void code_may_run() {
    checked_ = Ref();
    stale_ = true;
  }

  FieldFill plain_;
  Layout bars_, result_;
  kernel::Groups groups_{};
  // The minute grid's group starts: the array the numpy steps use, and the
  // kernel's copy of it.  The array is not held: the caller holds it for
  // longer than the batch, and a reference more would show in its count,
  // which user code can read.
  PyObject* indexes_ = nullptr;
  std::vector<std::int64_t> starts_;
  // The waiting fields: the kernel reads their columns as one array; the
  // name, table entry and position of each stand beside it, at the same index.
  struct Field {
    Ref name, agg;
    Py_ssize_t position;
  };
  std::vector<kernel::Column> columns_;
  std::vector<Field> fields_;
  Py_ssize_t resume_ = -1;  // the field the loop must go back to
  bool dead_ = false;       // a layout changed: every field from here on is plain
  bool quiet_ = false;      // the last look-up could run no Python code
  bool stale_ = true;       // starts_ must be read from indexes_ before a pass
  // The table, found with the namespace to have exact-str keys since Python
  // code last ran: looking up an exact text in either then runs no code.
  // Held, so that no other table can take its address meanwhile.
  Ref checked_;
};

void BatchDeleter::operator()(Batch* b) const { delete b; }

// A batch may wait across fields only while nothing in between can run
// Python code: an exact dict as table and as namespace, both with exact-str
// keys, looked up by exact texts from a tuple of names.  Otherwise the
// waiting fields are run before each look-up.
Ref Batch::look_up(PyObject* g, PyObject* names, PyObject* name) {
  const bool exact_name = PyTuple_CheckExact(names) && PyUnicode_CheckExact(name);
  Ref table;
  quiet_ = false;
  if (exact_name && checked_) {
    if (rt::dict_get(g, n_table.get(), &table) < 0) return Ref();
    quiet_ = table.get() == checked_.get();
    if (!quiet_) table = Ref();
  }
  if (!table) {
    code_may_run();  // neither namespace nor table is known to run no code
    table = rt::global(g, n_table);
    if (!table) return Ref();
    quiet_ = exact_name && PyDict_CheckExact(table.get()) && str_keyed(g) && str_keyed(table.get());
    checked_ = quiet_ ? Ref::borrow(table.get()) : Ref();
  }
  if (quiet_) {
    Ref agg;
    if (rt::dict_get(table.get(), name, &agg)) return agg;  // found, or the error
  }
  // The KeyError, or a table that sees its look-ups: after the waiting
  // fields, unless the loop goes back to one of them.
  quiet_ = false;
  if (!flush() || resume_ >= 0) return Ref();
  code_may_run();
  return rt::item(table.get(), name);
}

int Batch::take(Py_ssize_t field, PyObject* name, PyObject* agg) {
  kernel::Op op;
  int fused = kernel_op(agg, &op);
  if (fused < 0) return -1;
  kernel::Column column;
  if (fused && PyUnicode_CheckExact(name) && fresh() &&
      describe(bars_, result_, name, op, &column)) {
    // Fields may share bytes of the result; the plain steps fill them in
    // order, so the waiting ones go first.
    if (overlaps(column)) {
      if (!flush()) return -1;
      if (resume_ >= 0) return 1;
    }
    columns_.push_back(column);
    fields_.push_back(Field{Ref::borrow(name), Ref::borrow(agg), field});
    if (quiet_) return 1;
    return flush() ? 1 : -1;
  }
  if (!flush()) return -1;
  if (resume_ >= 0) return 1;
  code_may_run();  // the numpy steps that follow
  return 0;
}

bool Batch::overlaps(const kernel::Column& c) const {
  for (const kernel::Column& w : columns_)
    if (c.out_offset < w.out_offset + w.size && w.out_offset < c.out_offset + c.size) return true;
  return false;
}

bool Batch::read_starts() {
  kernel::Series s;
  if (!start_series(indexes_, &s) || s.length != groups_.count ||
      !kernel::read_starts(s, groups_.bars, starts_.data()))
    return false;
  stale_ = false;
  return true;
}

// Runs the pass, then lets numpy itself fill the first column the kernel
// could not reproduce; the waiting columns after it are dropped, and the
// loop goes back to the field after it.  With a layout changed since the
// batch was made, or starts that no longer qualify, numpy fills them all,
// one by one in the same way.
bool Batch::flush() {
  if (columns_.empty()) return true;
  std::vector<kernel::Column> run;
  std::vector<Field> run_fields;
  run.swap(columns_);
  run_fields.swap(fields_);
  if (fresh() && indexes_ && stale_ && !read_starts()) dead_ = true;
  if (fresh()) {
    kernel::Rows in{bars_.data, bars_.stride};
    kernel::Target out{result_.data, result_.stride};
    if (worth_threads(groups_.bars, static_cast<npy_intp>(run.size()))) {
      Py_BEGIN_ALLOW_THREADS
        kernel::resample(in, groups_, out, run.data(), run.size());
      Py_END_ALLOW_THREADS
    } else {
      kernel::resample(in, groups_, out, run.data(), run.size());
    }
  } else {
    dead_ = true;
    for (kernel::Column& c : run) c.redo = true;
  }
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (!run[i].redo) continue;
    code_may_run();
    const Field& f = run_fields[i];
    if (!plain_(f.name.get(), agg_of(run[i].op), f.agg.get())) return false;
    resume_ = f.position + 1;
    break;
  }
  return true;
}

Ref look_up(Batch& batch, PyObject* g, PyObject* names, PyObject* name) {
  return batch.look_up(g, names, name);
}

int take(Batch& batch, Py_ssize_t field, PyObject* name, PyObject* agg) {
  return batch.take(field, name, agg);
}

bool flush(Batch& batch) { return batch.flush(); }

Py_ssize_t resume(Batch& batch) { return batch.resume(); }

void setup(rt::Module& m) { setup_numpy(m); }

// ------------------------------------------------------------------ count path

BatchPtr count_batch(PyObject* g, PyObject* bars, PyObject* r, PyObject* result,
                     PyObject* result_len, FieldFill plain) {
  long long step = kernel_allowed(g) ? kernel_step(r) : 0;
  PyArrayObject* in = step ? record_array(bars) : nullptr;
  Py_ssize_t count = in ? PyLong_AsSsize_t(result_len) : -1;
  if (count == -1 && PyErr_Occurred()) PyErr_Clear();
  PyArrayObject* out = count > 0 ? kernel_result(result, count) : nullptr;
  if (!out) return nullptr;
  npy_intp n = PyArray_DIM(in, 0);
  if (count != n / step + (n % step != 0)) return nullptr;  // ceil(n / step), without overflow
  BatchPtr batch(new (std::nothrow) Batch(plain));
  if (!batch || !batch->start(in, out, kernel::Groups{count, n, step, nullptr})) return nullptr;
  return batch;
}

// ------------------------------------------------------------------ minute grid

namespace {

// Ordinals the kernel compares exactly as searchsorted does: integers up to
// int64 (compared in int64) or floats (in double).
bool grid_series(PyObject* minutes, kernel::Series* s) {
  return kernel_series(minutes, s) && s->type != kernel::Type::u64 &&
         s->type != kernel::Type::boolean;
}

// Grids past this many points go to numpy (it reports what it cannot allocate).
constexpr long long kGridLimit = 1LL << 27;

// numpy sizes np.arange(0, end, r) as the ceiling of (end - 0) / r worked out
// in floats: float64 for an integer end (a Python int's quotient rounded
// once), and for a float end its own precision or a wider one (numpy 2 keeps
// a float32 end in float32, numpy 1 widens it).  That ceiling is the exact
// one while the end is below 2**51 in float64 (2**23 in float32) and r is
// exact there too: a quotient that is not whole then lies further from the
// whole number below it than rounding can move it (an integer end's, at
// least 1/r, against under 1/(4r)).  Past that, numpy sizes the grid.
constexpr long long kExactEnd = 1LL << 51, kExactEnd32 = 1LL << 23;

// The grid for ordinals `minutes` and end M + 1, when the kernel gives its
// length as numpy does; not planned otherwise.  `end` must be a scalar of
// numpy's own types (or an int or float), so that reading it runs no code.
Grid exact_grid(PyObject* minutes, PyObject* end, PyObject* r) {
  Grid grid;
  kernel::Series m;
  grid.step = kernel_step(r);
  if (!grid.step || !grid_series(minutes, &m)) return Grid();
  long long length;
  grid.floats = float_series(m);
  if (grid.floats) {
    const bool scalar = PyArray_CheckAnyScalarExact(end);
    double limit;
    if (PyFloat_CheckExact(end) || (scalar && PyArray_IsScalar(end, Double)))
      limit = static_cast<double>(kExactEnd);
    else if (scalar && PyArray_IsScalar(end, Float) && grid.step < kExactEnd32)
      limit = static_cast<double>(kExactEnd32);
    else
      return Grid();
    double e = PyFloat_AsDouble(end);
    if (e == -1.0 && PyErr_Occurred()) PyErr_Clear();
    if (!(std::fabs(e) < limit)) return Grid();  // NaN included
    length = e > 0 ? static_cast<long long>(std::ceil(e / static_cast<double>(grid.step))) : 0;
  } else {
    if (!PyLong_CheckExact(end) &&
        !(PyArray_CheckAnyScalarExact(end) && PyArray_IsScalar(end, Integer)))
      return Grid();
    Ref index = Ref::steal(PyNumber_Index(end));
    int overflow = 0;
    long long e = index ? PyLong_AsLongLongAndOverflow(index.get(), &overflow) : -1;
    if (!index || overflow || (e == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return Grid();
    }
    if (e >= kExactEnd) return Grid();
    length = e > 0 ? e / grid.step + (e % grid.step != 0) : 0;
  }
  if (length > kGridLimit) return Grid();
  grid.length = length;
  return grid;
}

}  // namespace

Grid plan_grid(PyObject* g, PyObject* arange, PyObject* minutes, PyObject* end, PyObject* r) {
  if (!kernel_allowed(g) || arange != numpy()->arange) return Grid();
  return exact_grid(minutes, end, r);
}

// Left insertion points as an intp array, the type searchsorted gives.
Ref grid_positions(PyObject* minutes, const Grid& grid) {
  kernel::Series m;
  if (!grid_series(minutes, &m) || float_series(m) != grid.floats) return Ref();
  bool sorted;
  if (m.length >= kThreadsFrom) {
    Py_BEGIN_ALLOW_THREADS
      sorted = kernel::non_decreasing(m);
    Py_END_ALLOW_THREADS
  } else {
    sorted = kernel::non_decreasing(m);
  }
  if (!sorted) return Ref();
  npy_intp dims[1] = {static_cast<npy_intp>(grid.length)};
  Ref positions = Ref::steal(PyArray_SimpleNew(1, dims, NPY_INTP));
  if (!positions) return Ref();
  static_assert(sizeof(npy_intp) == sizeof(std::int64_t), "positions are 64-bit");
  auto* out = reinterpret_cast<std::int64_t*>(
      PyArray_DATA(reinterpret_cast<PyArrayObject*>(positions.get())));
  if (m.length >= kThreadsFrom || grid.length >= kThreadsFrom) {
    Py_BEGIN_ALLOW_THREADS
      kernel::grid_positions(m, grid.step, grid.length, out);
    Py_END_ALLOW_THREADS
  } else {
    kernel::grid_positions(m, grid.step, grid.length, out);
  }
  return positions;
}

BatchPtr minute_batch(PyObject* g, PyObject* bars, PyObject* indexes, PyObject* result,
                      Py_ssize_t count, FieldFill plain) {
  if (!kernel_allowed(g)) return nullptr;
  PyArrayObject* in = record_array(bars);
  PyArrayObject* out = in ? kernel_result(result, count) : nullptr;
  kernel::Series s;
  if (!out || !start_series(indexes, &s) || s.length != count) return nullptr;
  BatchPtr batch(new (std::nothrow) Batch(plain));
  if (!batch || !batch->start_at(in, out, indexes, count)) return nullptr;
  return batch;
}

}  // namespace fused
