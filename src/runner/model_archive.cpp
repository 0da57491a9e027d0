// Bounded reading of model files.
#include "runner/model_archive.h"

#include "runner/graph_serialize.h"

#include <algorithm>
#include <typeinfo>

namespace quorvex {
namespace graph {

namespace {

// A list is read in pieces: the first as large as this, each later one as
// large as what has arrived so far. The memory a list takes therefore stays
// within twice the bytes the stream really held (and one first piece).
constexpr std::uint64_t kFirstPieceBytes = 64 * 1024;

// Type id bits of cereal's polymorphic records.
constexpr std::uint32_t kTypeNameFollows = cereal::detail::msb_32bit;
constexpr std::uint32_t kExactDeclaredClass = cereal::detail::msb2_32bit;

constexpr char kAbsentGraph[] = "model file: absent graph record (type id 0 or presence byte 0)";
constexpr char kAbsentTensor[] = "model file: absent tensor record (presence byte 0)";
constexpr char kAbsentOperator[] = "model file: absent operator record (type id 0 or presence byte 0)";

// cereal's texts for a polymorphic record it cannot turn into the class the
// file asks for.
std::string unregistered_type_text(const std::string& type_name) {
  return "Trying to load an unregistered polymorphic type (" + type_name +
         ").\n"
         "Make sure your type is registered with CEREAL_REGISTER_TYPE and that the archive "
         "you are using was included (and registered with CEREAL_REGISTER_ARCHIVE) prior to "
         "calling CEREAL_REGISTER_TYPE.\n"
         "If your type is already registered and you still see this error, you may need to use "
         "CEREAL_REGISTER_DYNAMIC_INIT.";
}

std::string unregistered_cast_text(const std::string& base_name, const std::string& type_name) {
  return "Trying to load a registered polymorphic type with an unregistered polymorphic cast.\n"
         "Could not find a path to a base class (" +
         base_name + ") for type: " + type_name +
         "\n"
         "Make sure you either serialize the base class at some point via cereal::base_class or "
         "cereal::virtual_base_class.\n"
         "Alternatively, manually register the association with "
         "CEREAL_REGISTER_POLYMORPHIC_RELATION.";
}

// A crafted element count times four may not fit in 64 bits.
std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

[[noreturn]] void throw_short_read(const std::string& wanted, std::uint64_t got) {
  throw cereal::Exception("Failed to read " + wanted + " bytes from input stream! Read " +
                          std::to_string(got));
}

// Bytes the stream still holds, when it can tell without reading (a file, a
// string); -1 when it cannot (a pipe). The read position is left as it was.
std::int64_t bytes_left(std::istream& stream) {
  std::streambuf* buffer = stream.rdbuf();
  if (buffer == nullptr) return -1;
  const std::streampos here = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
  if (here == std::streampos(std::streamoff(-1))) return -1;
  const std::streampos end = buffer->pubseekoff(0, std::ios::end, std::ios::in);
  if (buffer->pubseekpos(here, std::ios::in) != here || end == std::streampos(std::streamoff(-1))) return -1;
  return static_cast<std::int64_t>(end - here);
}

}  // namespace

ModelInputArchive::ModelInputArchive(std::istream& stream)
    : cereal::InputArchive<ModelInputArchive, cereal::AllowEmptyClassElision>(this),
      m_stream(stream),
      m_left(bytes_left(stream)) {}

std::uint64_t ModelInputArchive::read_some(char* data, std::uint64_t size) {
  std::streambuf* buffer = m_stream.rdbuf();
  const std::uint64_t got =
      buffer ? static_cast<std::uint64_t>(buffer->sgetn(data, static_cast<std::streamsize>(size))) : 0;
  if (m_left >= 0) m_left = got <= static_cast<std::uint64_t>(m_left) ? m_left - static_cast<std::int64_t>(got) : 0;
  return got;
}

bool ModelInputArchive::peek_pool_images(std::uint64_t& gna2_bytes, std::uint64_t& dnnl_bytes) {
  std::streambuf* buffer = m_stream.rdbuf();
  if (buffer == nullptr) return false;
  const std::streampos here = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
  if (here == std::streampos(std::streamoff(-1))) return false;
  bool whole = false;
  std::uint64_t counts[2] = {0, 0};
  if (m_left >= 0) {
    // Each image is its 64-bit byte count, then the bytes.
    const auto left = static_cast<std::uint64_t>(m_left);
    std::uint64_t offset = 0;
    whole = true;
    for (std::uint64_t& count : counts) {
      whole = whole && left - offset >= sizeof count &&
              buffer->pubseekpos(here + static_cast<std::streamoff>(offset), std::ios::in) ==
                  here + static_cast<std::streamoff>(offset) &&
              buffer->sgetn(reinterpret_cast<char*>(&count), sizeof count) == sizeof count;
      whole = whole && count <= left - offset - sizeof count;
      if (!whole) break;
      offset += sizeof count + count;
    }
  }
  if (buffer->pubseekpos(here, std::ios::in) != here) {
    throw cereal::Exception("model file: the stream cannot return to the pool images");
  }
  gna2_bytes = counts[0];
  dnnl_bytes = counts[1];
  return whole;
}

void ModelInputArchive::loadBinary(void* data, std::streamsize size) {
  const auto wanted = static_cast<std::uint64_t>(size);
  const std::uint64_t got = read_some(static_cast<char*>(data), wanted);
  if (got != wanted) {
    throw_short_read(std::to_string(size), got);
  }
}

void ModelInputArchive::load_list_bytes(std::uint64_t count, std::size_t element_size,
                                        void* target, Resize resize) {
  const unsigned __int128 wanted = static_cast<unsigned __int128>(count) * element_size;
  if (wanted == 0) {
    resize(target, 0);
    return;
  }
  // A stream that holds all the bytes already (a model file) is read in one
  // piece into a list of its final size: the bound holds, and a large pool
  // image is neither copied on growing nor faulted in twice.
  const std::int64_t left = m_left;
  if (left >= 0 && wanted <= static_cast<std::uint64_t>(left)) {
    const auto bytes = static_cast<std::uint64_t>(wanted);
    char* base = static_cast<char*>(resize(target, static_cast<std::size_t>(count)));
    const std::uint64_t got = read_some(base, bytes);
    if (got != bytes) {
      throw_short_read(decimal(wanted), got);
    }
    return;
  }
  if (left >= 0) {
    // More than the stream holds: it is not read at all, and the error is
    // the one reading up to its end would give.
    throw_short_read(decimal(wanted), static_cast<std::uint64_t>(left));
  }
  // A stream that cannot tell its length (a pipe) is read in pieces.
  // Every piece is a whole number of elements: the first piece size is a
  // multiple of every element size, and so is each sum of pieces.
  std::uint64_t done = 0;
  while (done < wanted) {
    std::uint64_t piece = std::max(kFirstPieceBytes, done);
    if (wanted - done < piece) {
      piece = static_cast<std::uint64_t>(wanted - done);
    }
    char* base = static_cast<char*>(resize(target, (done + piece) / element_size));
    const std::uint64_t got = read_some(base + done, piece);
    done += got;
    if (got != piece) {
      throw_short_read(decimal(wanted), done);
    }
  }
}

namespace {

template <class List>
void load_counted(ModelInputArchive& ar, List& list) {
  cereal::size_type count = 0;
  ar(cereal::make_size_tag(count));
  ar.load_list(list, count);
}

}  // namespace

void CEREAL_LOAD_FUNCTION_NAME(ModelInputArchive& ar, std::string& text) { load_counted(ar, text); }
void CEREAL_LOAD_FUNCTION_NAME(ModelInputArchive& ar, std::vector<std::int32_t>& list) {
  load_counted(ar, list);
}
void CEREAL_LOAD_FUNCTION_NAME(ModelInputArchive& ar, std::vector<char>& list) {
  load_counted(ar, list);
}
void CEREAL_LOAD_FUNCTION_NAME(ModelInputArchive& ar, std::vector<std::uint8_t>& list) {
  load_counted(ar, list);
}

namespace {

// Records are read one at a time, so a crafted count runs into the end of the
// stream after as many records as it really holds.
template <class Record>
void load_records(ModelInputArchive& ar, std::vector<std::unique_ptr<Record>>& records,
                  const char* absent) {
  cereal::size_type count = 0;
  ar(cereal::make_size_tag(count));
  records.clear();
  for (cereal::size_type index = 0; index < count; ++index) {
    std::unique_ptr<Record> record;
    ar(record);
    if (!record) {
      throw cereal::Exception(absent);
    }
    records.push_back(std::move(record));
  }
}

}  // namespace

void CEREAL_LOAD_FUNCTION_NAME(ModelInputArchive& ar, std::vector<std::unique_ptr<Tensor>>& tensors) {
  load_records(ar, tensors, kAbsentTensor);
}

void CEREAL_LOAD_FUNCTION_NAME(ModelInputArchive& ar,
                               std::vector<std::unique_ptr<Operator>>& operators) {
  load_records(ar, operators, kAbsentOperator);
}

void CEREAL_LOAD_FUNCTION_NAME(ModelInputArchive& ar, std::unique_ptr<Graph>& graph) {
  std::uint32_t type_id = 0;
  ar(type_id);
  if (type_id & kExactDeclaredClass) {
    ar(cereal::memory_detail::make_ptr_wrapper(graph));
    if (!graph) {
      throw cereal::Exception(kAbsentGraph);
    }
    return;
  }
  if (type_id == 0) {
    throw cereal::Exception(kAbsentGraph);
  }
  // Any other id names one of the operator classes, never a Graph. Read the
  // record as cereal's own reader does and fail as its cast to Graph fails,
  // but keep hold of the operator it made, which cereal's path would leak.
  std::string type_name;
  if (type_id & kTypeNameFollows) {
    ar(type_name);
    ar.registerPolymorphicName(type_id, type_name);
  } else {
    type_name = ar.getPolymorphicName(type_id);
  }
  const auto& bindings =
      cereal::detail::StaticObject<cereal::detail::InputBindingMap<ModelInputArchive>>::getInstance()
          .map;
  const auto binding = bindings.find(type_name);
  if (binding == bindings.end()) {
    throw cereal::Exception(unregistered_type_text(type_name));
  }
  std::unique_ptr<void, cereal::detail::EmptyDeleter<void>> record;
  binding->second.unique_ptr(&ar, record, typeid(Operator));
  const std::unique_ptr<Operator> discarded(static_cast<Operator*>(record.release()));
  throw cereal::Exception(unregistered_cast_text(cereal::util::demangle(typeid(Graph).name()), type_name));
}

}  // namespace graph
}  // namespace quorvex
