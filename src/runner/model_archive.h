// The input archive that reads model files. It reads the bytes of cereal's
// binary archive and reports its framing errors with the same texts, but a
// model file is outside input: every length or count in it is trusted only as
// far as bytes actually arrive. Strings, lists and images are read in bounded
// chunks, lists of records one record at a time, so a crafted count neither
// allocates memory the stream cannot fill nor reads past what it holds. The
// stream is read forward; it is sought only to learn its length once, at the
// start, and to look at the two pool images' sizes before they are read.
#pragma once

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace quorvex {
namespace graph {

class Graph;
class Tensor;
class Operator;

class ModelInputArchive
    : public cereal::InputArchive<ModelInputArchive, cereal::AllowEmptyClassElision> {
 public:
  explicit ModelInputArchive(std::istream& stream);

  // Reads exactly `size` bytes, or throws cereal's short-read exception.
  void loadBinary(void* data, std::streamsize size);

  // The byte counts of the two pool images that come next, when the stream
  // can tell them without reading (a file, a string) and holds both images
  // whole; false otherwise. Nothing is consumed either way.
  bool peek_pool_images(std::uint64_t& gna2_bytes, std::uint64_t& dnnl_bytes);

  // Reads the `count` elements of a list whose count the file announced. The
  // list grows with the bytes that arrive; a short read reports the bytes the
  // whole list needs and the bytes that arrived, as one read of it would.
  template <class Container>
  void load_list(Container& list, std::uint64_t count) {
    using Element = typename Container::value_type;
    static_assert(std::is_trivially_copyable<Element>::value, "byte-wise list elements only");
    load_list_bytes(count, sizeof(Element), &list, [](void* target, std::size_t elements) {
      auto& typed = *static_cast<Container*>(target);
      typed.resize(elements);
      return static_cast<void*>(typed.data());
    });
  }

 private:
  using Resize = void* (*)(void* target, std::size_t elements);
  void load_list_bytes(std::uint64_t count, std::size_t element_size, void* target, Resize resize);
  // Reads up to `size` bytes, counting them off m_left.
  std::uint64_t read_some(char* data, std::uint64_t size);

  std::istream& m_stream;
  // Bytes the stream still holds, asked of it once, at the start, and then
  // counted down as they are read (a seek per field would cost a system
  // call and a refill of a file's buffer each); -1 when the stream cannot
  // tell (a pipe).
  std::int64_t m_left = -1;
};

// The archive's primitives: the same bytes as cereal's binary archive.
template <class T>
inline std::enable_if_t<std::is_arithmetic<T>::value> CEREAL_LOAD_FUNCTION_NAME(
    ModelInputArchive& ar, T& value) {
  ar.loadBinary(std::addressof(value), sizeof(value));
}

template <class T>
inline void CEREAL_SERIALIZE_FUNCTION_NAME(ModelInputArchive& ar, cereal::NameValuePair<T>& pair) {
  ar(pair.value);
}

template <class T>
inline void CEREAL_SERIALIZE_FUNCTION_NAME(ModelInputArchive& ar, cereal::SizeTag<T>& tag) {
  ar(tag.size);
}

template <class T>
inline void CEREAL_LOAD_FUNCTION_NAME(ModelInputArchive& ar, cereal::BinaryData<T>& data) {
  ar.loadBinary(data.data, static_cast<std::streamsize>(data.size));
}

// Bounded readers of the counted fields of a model file. Being non-templates,
// they take precedence over cereal's generic string and vector loaders.
void CEREAL_LOAD_FUNCTION_NAME(ModelInputArchive& ar, std::string& text);
void CEREAL_LOAD_FUNCTION_NAME(ModelInputArchive& ar, std::vector<std::int32_t>& list);
void CEREAL_LOAD_FUNCTION_NAME(ModelInputArchive& ar, std::vector<char>& list);
void CEREAL_LOAD_FUNCTION_NAME(ModelInputArchive& ar, std::vector<std::uint8_t>& list);

// Record lists and the graph record. An absent element (presence byte 0, type
// id 0) is rejected as soon as it is read: a description with a hole in it
// cannot be rebuilt.
void CEREAL_LOAD_FUNCTION_NAME(ModelInputArchive& ar, std::vector<std::unique_ptr<Tensor>>& tensors);
void CEREAL_LOAD_FUNCTION_NAME(ModelInputArchive& ar,
                               std::vector<std::unique_ptr<Operator>>& operators);
void CEREAL_LOAD_FUNCTION_NAME(ModelInputArchive& ar, std::unique_ptr<Graph>& graph);

}  // namespace graph
}  // namespace quorvex

// Enumerations are stored through cereal's minimal serialisation, which pairs
// an input archive with the output archive whose bytes it reads.
namespace cereal {
namespace traits {
namespace detail {
template <>
struct get_output_from_input<quorvex::graph::ModelInputArchive> {
  using type = cereal::BinaryOutputArchive;
};
}  // namespace detail
}  // namespace traits
}  // namespace cereal

CEREAL_REGISTER_ARCHIVE(quorvex::graph::ModelInputArchive)
