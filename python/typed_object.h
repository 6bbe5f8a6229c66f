#pragma once
// A Python object passed through as it is, under the type name help() and
// inspect.signature show for it.
//
// The calls take their arguments as plain objects and check them
// themselves, so that a wrong type is a TypeError naming the argument
// rather than pybind11's "incompatible function arguments". Taken as
// py::object, though, every such argument would read "object" in the
// signature; wrapped in Typed<Name>, it reads as the type it must be.
#include <pybind11/pybind11.h>

#include <utility>

namespace kelvanto::python {

template <class Name>
struct Typed {
    Typed() = default;
    explicit Typed(pybind11::object o) : object(std::move(o)) {}
    pybind11::object object;
};

// The names, as typing writes them.
#define KELVANTO_TYPE_NAME(Tag, text) \
    struct Tag {                      \
        static constexpr auto name = pybind11::detail::const_name(text); \
    }
KELVANTO_TYPE_NAME(IntName, "int");
KELVANTO_TYPE_NAME(OptionalIntName, "Optional[int]");
KELVANTO_TYPE_NAME(FloatName, "float");
KELVANTO_TYPE_NAME(OptionalFloatName, "Optional[float]");
KELVANTO_TYPE_NAME(StrName, "str");
KELVANTO_TYPE_NAME(OptionalStrName, "Optional[str]");
KELVANTO_TYPE_NAME(PathName, "Union[str, os.PathLike]");
KELVANTO_TYPE_NAME(SettingName, "Union[str, int, float, bool]");
KELVANTO_TYPE_NAME(ProgressName, "Optional[Callable[[float], object]]");
KELVANTO_TYPE_NAME(SamplingName, "Dict[str, Union[str, int, bool]]");
KELVANTO_TYPE_NAME(JsonDictName, "Dict[str, Any]");
KELVANTO_TYPE_NAME(PortListName, "List[Dict[str, Optional[str]]]");
#undef KELVANTO_TYPE_NAME

}  // namespace kelvanto::python

namespace pybind11::detail {

template <class Name>
struct type_caster<kelvanto::python::Typed<Name>> {
    PYBIND11_TYPE_CASTER(kelvanto::python::Typed<Name>, Name::name);

    bool load(handle src, bool) {
        if (!src) return false;
        value = kelvanto::python::Typed<Name>(reinterpret_borrow<object>(src));
        return true;
    }
    static handle cast(const kelvanto::python::Typed<Name>& src, return_value_policy, handle) {
        return src.object.inc_ref();
    }
};

}  // namespace pybind11::detail
