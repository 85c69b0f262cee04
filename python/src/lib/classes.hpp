#pragma once
// The module's classes: heap types made from a table (name, docstring,
// payload, properties, methods), whose instances carry one C++ payload
// value after the object header.
//
// A class is defined by a PythonClass holding its ClassSpec; its type object
// is created on first use and kept for the life of the process. Properties
// are listed with Properties<Payload>::field<&Member>(name, doc), so a class
// is mostly a table.
//
// Value classes (records, statuses, arguments) are made of their fields: the
// table also gives them a repr listing the fields and pickling by field
// values (object_repr.hpp, pickling.hpp). For the classes Python code cannot
// construct, each field carries in its closure how to put a value back.

#include "borrow.hpp"
#include "conversions.hpp"
#include "exceptions.hpp"
#include "once_cell.hpp"
#include "ref.hpp"

#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace kinovel::py {

// Instance layout: the object header followed by the payload.
template <class T>
struct Box {
  PyObject_HEAD
  T value;
};

template <class T>
T& payload(PyObject* self) {
  return reinterpret_cast<Box<T>*>(self)->value;
}

// A new instance of `type` (the class or a subclass) whose payload is
// T{args...}.
template <class T, class... Args>
PyObject* make_instance(PyTypeObject* type, Args&&... args) {
  if (type == nullptr) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&payload<T>(self)) T{std::forward<Args>(args)...};
  return self;
}

template <class T>
void destroy_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  payload<T>(self).~T();
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// An instance of `type` with a default payload, for unpickling.
template <class T>
PyObject* make_default_instance(PyTypeObject* type) {
  return make_instance<T>(type);
}

struct ClassSpec {
  // "builtins.Session": the prefix becomes __module__. It is "builtins", not
  // "kinovel._kinovel", because the reported module is part of the published
  // surface (reprs show it); pickling.hpp makes up for what that costs.
  const char* name;
  const char* doc;   // "Name(signature)\n--\n\n" first gives __text_signature__
  int basicsize;
  destructor dealloc;
  PyObject* (*make_default)(PyTypeObject*);
  newfunc construct = nullptr;  // null: Python code cannot create instances
  PyGetSetDef* properties = nullptr;
  PyMethodDef* methods = nullptr;
  reprfunc repr = nullptr;  // a class's own repr; else value classes have the generic one
  bool value = false;       // made of its fields: generic repr and pickling
  // The fields, when they are not the properties (a class exposing none).
  // Read by repr and pickling only, never installed on the class.
  PyGetSetDef* fields = nullptr;
  // Space-separated names of the fields repr shows; null: all of them.
  const char* repr_fields = nullptr;

  constexpr ClassSpec with_constructor(newfunc f) const { return with(&ClassSpec::construct, f); }
  constexpr ClassSpec with_properties(PyGetSetDef* table) const {
    return with(&ClassSpec::properties, table);
  }
  constexpr ClassSpec with_methods(PyMethodDef* table) const {
    return with(&ClassSpec::methods, table);
  }
  constexpr ClassSpec with_repr(reprfunc f) const { return with(&ClassSpec::repr, f); }
  constexpr ClassSpec with_fields(PyGetSetDef* table) const {
    return with(&ClassSpec::fields, table);
  }
  constexpr ClassSpec with_repr_fields(const char* names) const {
    return with(&ClassSpec::repr_fields, names);
  }

 private:
  template <class T>
  constexpr ClassSpec with(T ClassSpec::*member, T value) const {
    ClassSpec copy = *this;
    copy.*member = value;
    return copy;
  }
};

template <class T>
constexpr ClassSpec payload_class(const char* name, const char* doc) {
  return {name, doc, static_cast<int>(sizeof(Box<T>)), &destroy_instance<T>,
          &make_default_instance<T>};
}

// A class made of its fields (see the top of this file).
template <class T>
constexpr ClassSpec value_class(const char* name, const char* doc) {
  ClassSpec spec = payload_class<T>(name, doc);
  spec.value = true;
  return spec;
}

class PythonClass {
 public:
  explicit PythonClass(ClassSpec spec) : spec_(spec) {}
  PythonClass(const PythonClass&) = delete;
  PythonClass& operator=(const PythonClass&) = delete;

  // Borrowed; created on first call. Null with an error set if that failed.
  PyTypeObject* type();
  // Whether `object` is an instance of this class or of a subclass.
  bool is_instance(PyObject* object);
  // The same, raising "'{}' object is not an instance of '{}'" when not.
  bool check_instance(PyObject* object);
  const char* short_name() const;
  const ClassSpec& spec() const { return spec_; }

  // The fields of a value class, in order (ClassSpec::fields, or else the
  // properties), and those its repr shows.
  const std::vector<const PyGetSetDef*>& fields() const { return fields_; }
  const std::vector<const PyGetSetDef*>& repr_fields() const { return repr_fields_; }

  // The module class `type` is or derives from (the nearest in its MRO);
  // null if none. Only classes already created are found.
  static PythonClass* of(PyTypeObject* type);
  // The created value class of that short name ("Session"); null if none.
  static PythonClass* value_class_named(std::string_view name);

 private:
  PyObject* create();
  bool index_fields();

  ClassSpec spec_;
  OnceCell cell_;
  std::vector<PyMethodDef> methods_;  // the class table's methods and, for value classes, __reduce__
  std::vector<const PyGetSetDef*> fields_;
  std::vector<const PyGetSetDef*> repr_fields_;
};

// How a field of a class without constructor is put back when unpickling:
// it stores the value (converted as the property's reader would accept it)
// into a new instance's payload. False with an error set.
struct FieldRestore {
  bool (*restore)(PyObject* self, PyObject* value);
};

template <bool (*Restore)(PyObject*, PyObject*)>
inline constexpr FieldRestore kFieldRestore{Restore};

template <bool (*Restore)(PyObject*, PyObject*)>
constexpr void* field_restore() {
  return const_cast<FieldRestore*>(&kFieldRestore<Restore>);
}


// The same object on every call, e.g. Metric.value.
template <>
struct Converter<Ref> {
  static PyObject* to_py(const Ref& object) { return Ref(object).release(); }
};

// AttributeError for deleting a property that can only be replaced.
int refuse_delete();

template <class MemberPointer>
struct MemberType;
template <class Owner, class Field>
struct MemberType<Field Owner::*> {
  using type = Field;
};

template <class Payload>
struct Properties {
  // A read-only property converting the member (of Payload or a base) on each read.
  template <auto Member>
  static constexpr PyGetSetDef field(const char* name, const char* doc) {
    return {name, &get<Member>, nullptr, doc, field_restore<&restore_field<Member>>()};
  }

  // A read-only list property over a stored tuple of `Element` objects: each
  // read builds a new list holding the same objects.
  template <auto Member, PythonClass& (*Element)()>
  static constexpr PyGetSetDef list(const char* name, const char* doc) {
    return {name, &get_list<Member>, nullptr, doc,
            field_restore<&restore_list<Member, Element>>()};
  }

  // A read-only property holding one object (the same on every read) of the
  // class of the record it carries; the payload keeps that record too, in
  // RecordMember, for reading the object back.
  template <auto ObjectMember, auto RecordMember>
  static constexpr PyGetSetDef object(const char* name, const char* doc) {
    return {name, &get<ObjectMember>, nullptr, doc,
            field_restore<&restore_object<ObjectMember, RecordMember>>()};
  }

  // A read-write property of a payload with a `borrow` flag: reads take a
  // shared borrow, writes convert the value as the constructor does and take
  // an exclusive one.
  template <auto Member>
  static constexpr PyGetSetDef read_write(const char* name, const char* doc) {
    return {name, &get_borrowed<Member>, &set_borrowed<Member>, doc, nullptr};
  }

  template <auto Member>
  static PyObject* get(PyObject* self, void*) {
    return to_python(payload<Payload>(self).*Member);
  }

  template <auto Member>
  static PyObject* get_list(PyObject* self, void*) {
    return PySequence_List((payload<Payload>(self).*Member).get());
  }

  template <auto Member>
  static bool restore_field(PyObject* self, PyObject* value) {
    return from_python(value, payload<Payload>(self).*Member);
  }

  template <auto Member, PythonClass& (*Element)()>
  static bool restore_list(PyObject* self, PyObject* value) {
    Ref items = sequence_items(value);
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
      if (!Element().check_instance(PyTuple_GET_ITEM(items.get(), i))) return false;
    }
    payload<Payload>(self).*Member = std::move(items);
    return true;
  }

  template <auto ObjectMember, auto RecordMember>
  static bool restore_object(PyObject* self, PyObject* value) {
    Payload& stored = payload<Payload>(self);
    if (!from_python(value, stored.*RecordMember)) return false;
    stored.*ObjectMember = Ref::borrow(value);
    return true;
  }

  template <auto Member>
  static PyObject* get_borrowed(PyObject* self, void*) {
    Payload& stored = payload<Payload>(self);
    BorrowGuard borrow(stored.borrow, Borrow::Shared);
    if (!borrow.ok()) return nullptr;
    return to_python(stored.*Member);
  }

  template <auto Member>
  static int set_borrowed(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) return refuse_delete();
    try {
      typename MemberType<decltype(Member)>::type converted{};
      if (!from_python(value, converted)) return -1;
      Payload& stored = payload<Payload>(self);
      BorrowGuard borrow(stored.borrow, Borrow::Exclusive);
      if (!borrow.ok()) return -1;
      stored.*Member = std::move(converted);
      return 0;
    } catch (...) {
      raise_current_cpp_exception();
      return -1;
    }
  }
};

// A tuple of new objects made from `values` by `convert(T&&)`. A tuple of
// objects that cannot be part of a reference cycle (none is tracked by the
// collector) is taken off the collector's lists, as the interpreter does
// itself at the next collection: the collections a large answer triggers
// then have nothing of it to traverse.
template <class T, class Convert>
Ref tuple_of(std::vector<T>&& values, Convert&& convert) {
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
  if (!tuple) return {};
  Py_ssize_t index = 0;
  bool untracked_items = true;
  for (T& value : values) {
    PyObject* item = convert(std::move(value));
    if (item == nullptr) return {};
    untracked_items = untracked_items && !PyObject_IS_GC(item);
    PyTuple_SET_ITEM(tuple.get(), index++, item);
  }
  if (untracked_items && index > 0) PyObject_GC_UnTrack(tuple.get());
  values.clear();
  return tuple;
}

// The payloads of a tuple built by tuple_of, copied back out.
template <class Payload, class T, class Read>
void read_tuple(const Ref& tuple, std::vector<T>& out, Read&& read) {
  Py_ssize_t size = PyTuple_GET_SIZE(tuple.get());
  out.clear();
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    out.push_back(read(payload<Payload>(PyTuple_GET_ITEM(tuple.get(), i))));
  }
}

}  // namespace kinovel::py
