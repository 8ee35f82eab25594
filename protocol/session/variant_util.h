#pragma once
// Lets a struct wrapping a std::variant be made implicitly from exactly its alternatives.

#include <type_traits>
#include <variant>

namespace talpontiq::session::detail {

template <typename T, typename V>
struct is_alternative : std::false_type {};
template <typename T, typename... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

template <typename T, typename V>
concept alternative_of = is_alternative<T, V>::value;

}  // namespace talpontiq::session::detail
