// protoc-gen-kelm: writes one C++ header and source per .proto file, with a
// plain struct per message and its encode, encoded_len and merge, all
// calling the wire runtime in src/kelm/rpc/proto/wire.h.
//
// Shapes of the generated members:
//   optional scalar, message field     std::optional<T>
//   proto3 scalar without presence     T, written only when not zero/empty
//   repeated field                     std::vector<T> (numbers packed)
//   map field                          std::map<K, V>, ordered by key
//   oneof                              std::optional<std::variant<...>>, the
//                                      alternatives in declaration order
// Every member has a default initializer, so designated initializers may
// name any subset of the fields.
// A message field that would make a struct contain itself, and any field
// named by the parameter "boxed=package.Message.field", is held through
// kelm::base::Box.
//
// Package kelm.rpc maps onto namespace kelm::rpc::proto and the output
// directory kelm/rpc/proto/; any other package P nests below both, so
// google.rpc becomes kelm::rpc::proto::google::rpc in
// kelm/rpc/proto/google/rpc/. Outputs end in .pb.h and .pb.cc.
#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::OneofDescriptor;
using google::protobuf::SourceLocation;
using google::protobuf::compiler::CodeGenerator;
using google::protobuf::compiler::GeneratorContext;

constexpr std::string_view kRootPackage = "kelm.rpc";
constexpr std::string_view kRootNamespace = "kelm::rpc::proto";
constexpr std::string_view kRootDirectory = "kelm/rpc/proto";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::string cpp_namespace(const FileDescriptor* file) {
  if (file->package() == kRootPackage) return std::string(kRootNamespace);
  return std::string(kRootNamespace) + "::" + replace_all(file->package(), ".", "::");
}

// "kelm/rpc/object.proto" -> "kelm/rpc/proto/object",
// "google/rpc/status.proto" -> "kelm/rpc/proto/google/rpc/status".
std::string output_stem(const FileDescriptor* file) {
  std::string path = file->name();
  path = path.substr(0, path.size() - std::string_view(".proto").size());
  const std::string root_dir = replace_all(std::string(kRootPackage), ".", "/") + "/";
  if (path.starts_with(root_dir)) path = path.substr(root_dir.size());
  return std::string(kRootDirectory) + "/" + path;
}

// Nested messages are flattened: BadRequest.FieldViolation is
// BadRequest_FieldViolation, with an alias FieldViolation inside BadRequest.
std::string struct_name(const Descriptor* message) {
  std::string name = message->name();
  for (auto* outer = message->containing_type(); outer; outer = outer->containing_type()) {
    name = outer->name() + "_" + name;
  }
  return name;
}

std::string camel_case(const std::string& snake) {
  std::string out;
  bool upper = true;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
    } else {
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return out;
}

const std::set<std::string>& reserved_member_names() {
  static const std::set<std::string> names = {
      "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char",
      "class", "const", "continue", "default", "delete", "do", "double", "else", "enum",
      "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline",
      "int", "long", "mutable", "namespace", "new", "not", "operator", "or", "private",
      "protected", "public", "register", "return", "short", "signed", "sizeof", "static",
      "struct", "switch", "template", "this", "throw", "true", "try", "typedef", "typename",
      "union", "unsigned", "using", "virtual", "void", "volatile", "while", "xor",
      // the generated operations
      "decode", "encode", "encoded_len", "merge", "merge_fields", "kFullName"};
  return names;
}

void append_comment(std::string& out, const std::string& comment, std::string_view indent) {
  size_t start = 0;
  while (start < comment.size()) {
    size_t end = comment.find('\n', start);
    if (end == std::string::npos) end = comment.size();
    std::string line = comment.substr(start, end - start);
    out += std::string(indent) + "//" + (line.empty() || line[0] == ' ' ? "" : " ") + line + "\n";
    start = end + 1;
  }
}

template <class D>
std::string leading_comment(const D* descriptor) {
  SourceLocation location;
  if (!descriptor->GetSourceLocation(&location)) return {};
  return location.leading_comments;
}

// ---------------------------------------------------------------------------
// One file.

class FileWriter {
 public:
  FileWriter(const FileDescriptor* file, const std::set<std::string>& boxed_by_parameter)
      : file_(file), ns_(cpp_namespace(file)), boxed_(boxed_by_parameter) {}

  bool plan(std::string* error);
  std::string header() const;
  std::string source() const;

 private:
  enum class Shape { kOptional, kImplicit, kRepeated, kMap, kOneofMember };

  struct Codec {
    std::string codec;       // e.g. wire::Uint64
    std::string value_type;  // e.g. uint64_t
  };

  struct FieldPlan {
    const FieldDescriptor* field;
    Shape shape;
    std::string member;  // the C++ member; for a oneof member, the oneof's
    Codec codec;         // the value's codec; for a map, the value codec
    Codec key;           // map only
    int oneof_position = 0;
    std::string frame_field;  // the field named in decode error frames
  };

  struct MessagePlan {
    const Descriptor* message;
    std::string name;
    std::vector<FieldPlan> fields;  // ascending tag order
  };

  bool is_boxed(const FieldDescriptor* field) const {
    return boxed_.count(field->full_name()) > 0 || cycle_boxed_.count(field) > 0;
  }
  std::string type_reference(const Descriptor* message) const;
  bool codec_for(const FieldDescriptor* field, bool allow_box, Codec* codec, std::string* error) const;
  void collect(const Descriptor* message);
  void order(const Descriptor* message);
  bool plan_message(const Descriptor* message, MessagePlan* plan, std::string* error) const;
  std::string member_type(const FieldPlan& field) const;
  void write_struct(std::string& out, const MessagePlan& plan) const;
  void write_functions(std::string& out, const MessagePlan& plan) const;

  const FileDescriptor* file_;
  std::string ns_;
  const std::set<std::string>& boxed_;
  std::vector<const Descriptor*> messages_;  // declaration order, nested included
  std::map<const Descriptor*, int> visit_state_;  // 1 in progress, 2 done
  std::vector<const Descriptor*> ordered_;  // dependencies first
  std::set<const FieldDescriptor*> cycle_boxed_;
  std::vector<MessagePlan> plans_;
};

std::string FileWriter::type_reference(const Descriptor* message) const {
  if (message->file()->package() == file_->package()) return struct_name(message);
  return "::" + cpp_namespace(message->file()) + "::" + struct_name(message);
}

bool FileWriter::codec_for(const FieldDescriptor* field, bool allow_box, Codec* codec,
                           std::string* error) const {
  switch (field->type()) {
    case FieldDescriptor::TYPE_UINT64:
      *codec = {"wire::Uint64", "uint64_t"};
      return true;
    case FieldDescriptor::TYPE_UINT32:
      *codec = {"wire::Uint32", "uint32_t"};
      return true;
    case FieldDescriptor::TYPE_INT32:
      *codec = {"wire::Int32", "int32_t"};
      return true;
    case FieldDescriptor::TYPE_INT64:
      *codec = {"wire::Int64", "int64_t"};
      return true;
    case FieldDescriptor::TYPE_BOOL:
      *codec = {"wire::Bool", "bool"};
      return true;
    case FieldDescriptor::TYPE_FLOAT:
      *codec = {"wire::Float", "float"};
      return true;
    case FieldDescriptor::TYPE_STRING:
      *codec = {"wire::String", "std::string"};
      return true;
    case FieldDescriptor::TYPE_BYTES:
      *codec = {"wire::ByteString", "std::vector<uint8_t>"};
      return true;
    case FieldDescriptor::TYPE_MESSAGE: {
      const std::string type = type_reference(field->message_type());
      if (allow_box && is_boxed(field)) {
        *codec = {"wire::BoxedMessage<" + type + ">", "::kelm::base::Box<" + type + ">"};
      } else {
        *codec = {"wire::Message<" + type + ">", type};
      }
      return true;
    }
    default:
      *error = field->full_name() + ": field type " + field->type_name() + " is not supported";
      return false;
  }
}

void FileWriter::collect(const Descriptor* message) {
  if (message->options().map_entry()) return;
  messages_.push_back(message);
  for (int i = 0; i < message->nested_type_count(); ++i) collect(message->nested_type(i));
}

// Depth-first, dependencies of the same file first. A singular, oneof or map
// value field that closes a cycle is boxed; a repeated one needs nothing,
// since std::vector accepts an incomplete element type.
void FileWriter::order(const Descriptor* message) {
  visit_state_[message] = 1;
  for (int i = 0; i < message->field_count(); ++i) {
    const FieldDescriptor* field = message->field(i);
    const FieldDescriptor* target_field = field->is_map() ? field->message_type()->map_value() : field;
    if (target_field->type() != FieldDescriptor::TYPE_MESSAGE) continue;
    const Descriptor* target = target_field->message_type();
    if (target->file() != file_) continue;
    if (visit_state_[target] == 0) {
      order(target);
    } else if (visit_state_[target] == 1 && !(field->is_repeated() && !field->is_map())) {
      cycle_boxed_.insert(field->is_map() ? target_field : field);
    }
  }
  visit_state_[message] = 2;
  ordered_.push_back(message);
}

bool FileWriter::plan_message(const Descriptor* message, MessagePlan* plan,
                              std::string* error) const {
  plan->message = message;
  plan->name = struct_name(message);
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < message->field_count(); ++i) fields.push_back(message->field(i));
  std::sort(fields.begin(), fields.end(),
            [](auto* a, auto* b) { return a->number() < b->number(); });
  for (const FieldDescriptor* field : fields) {
    FieldPlan f{field, Shape::kOptional, field->name(), {}, {}, 0, field->name()};
    if (field->is_map()) {
      f.shape = Shape::kMap;
      const Descriptor* entry = field->message_type();
      if (!codec_for(entry->map_key(), false, &f.key, error)) return false;
      if (!codec_for(entry->map_value(), true, &f.codec, error)) return false;
    } else {
      if (!codec_for(field, true, &f.codec, error)) return false;
      if (const OneofDescriptor* oneof = field->real_containing_oneof()) {
        f.shape = Shape::kOneofMember;
        f.member = oneof->name();
        f.frame_field = oneof->name();
        f.oneof_position = field->index_in_oneof();
      } else if (field->is_repeated()) {
        f.shape = Shape::kRepeated;
      } else if (field->has_presence()) {
        f.shape = Shape::kOptional;
      } else {
        f.shape = Shape::kImplicit;
      }
    }
    if (reserved_member_names().count(f.member)) {
      *error = field->full_name() + ": the name " + f.member + " is reserved in C++";
      return false;
    }
    plan->fields.push_back(std::move(f));
  }
  return true;
}

bool FileWriter::plan(std::string* error) {
  if (file_->syntax() != FileDescriptor::SYNTAX_PROTO3) {
    *error = file_->name() + ": only proto3 files are supported";
    return false;
  }
  for (int i = 0; i < file_->message_type_count(); ++i) collect(file_->message_type(i));
  for (const Descriptor* message : messages_) {
    if (visit_state_[message] == 0) order(message);
  }
  for (const Descriptor* message : ordered_) {
    MessagePlan plan;
    if (!plan_message(message, &plan, error)) return false;
    plans_.push_back(std::move(plan));
  }
  return true;
}

std::string FileWriter::member_type(const FieldPlan& f) const {
  switch (f.shape) {
    case Shape::kOptional:
      return "std::optional<" + f.codec.value_type + ">";
    case Shape::kImplicit:
      return f.codec.value_type;
    case Shape::kRepeated:
      return "std::vector<" + f.codec.value_type + ">";
    case Shape::kMap:
      return "std::map<" + f.key.value_type + ", " + f.codec.value_type + ">";
    case Shape::kOneofMember:
      return "std::optional<" + camel_case(f.member) + ">";
  }
  return {};
}

void FileWriter::write_struct(std::string& out, const MessagePlan& plan) const {
  const Descriptor* message = plan.message;
  append_comment(out, leading_comment(message), "");
  out += "struct " + plan.name + " {\n";
  for (int i = 0; i < message->nested_type_count(); ++i) {
    const Descriptor* nested = message->nested_type(i);
    if (nested->options().map_entry()) continue;
    out += "  using " + nested->name() + " = " + struct_name(nested) + ";\n";
  }
  // Members in declaration order; a oneof at the place of its first member.
  std::set<const OneofDescriptor*> written_oneofs;
  for (int i = 0; i < message->field_count(); ++i) {
    const FieldDescriptor* field = message->field(i);
    const FieldPlan& f = *std::find_if(plan.fields.begin(), plan.fields.end(),
                                       [&](const FieldPlan& p) { return p.field == field; });
    if (const OneofDescriptor* oneof = field->real_containing_oneof()) {
      if (!written_oneofs.insert(oneof).second) continue;
      append_comment(out, leading_comment(oneof), "  ");
      out += "  using " + camel_case(oneof->name()) + " = std::variant<";
      for (int m = 0; m < oneof->field_count(); ++m) {
        const FieldPlan& member = *std::find_if(
            plan.fields.begin(), plan.fields.end(),
            [&](const FieldPlan& p) { return p.field == oneof->field(m); });
        out += std::string(m ? ", " : "") + member.codec.value_type;
      }
      out += ">;\n";
      for (int m = 0; m < oneof->field_count(); ++m) {
        out += "  static constexpr std::size_t k" + camel_case(oneof->field(m)->name()) + " = " +
               std::to_string(m) + ";\n";
      }
      out += "  " + member_type(f) + " " + f.member + "{};\n";
      continue;
    }
    append_comment(out, leading_comment(field), "  ");
    out += "  " + member_type(f) + " " + f.member + "{};\n";
  }
  out += "\n  static constexpr std::string_view kFullName = \"" + message->full_name() + "\";\n";
  out += "  static std::expected<" + plan.name +
         ", DecodeError> decode(std::span<const uint8_t> body);\n";
  out += "  void encode(wire::Bytes& out) const;\n";
  out += "  std::size_t encoded_len() const;\n";
  out += "  DecodeStatus merge(std::span<const uint8_t> body, int budget);\n";
  out += "  DecodeStatus merge_fields(wire::Reader& reader, std::size_t limit, int budget);\n";
  out += "  bool operator==(const " + plan.name + "&) const = default;\n";
  out += "};\n\n";
}

void FileWriter::write_functions(std::string& out, const MessagePlan& plan) const {
  const std::string& n = plan.name;
  out += "std::expected<" + n + ", DecodeError> " + n +
         "::decode(std::span<const uint8_t> body) {\n  return wire::decode_body<" + n +
         ">(body);\n}\n\n";
  out += "DecodeStatus " + n +
         "::merge(std::span<const uint8_t> body, int budget) {\n  return wire::merge_body(*this, "
         "body, budget);\n}\n\n";

  // encode and encoded_len walk the fields in ascending tag order.
  // Members are named through this->, since a field may be called like a
  // local (out, n, key, status, field, reader, limit, budget).
  auto call = [&](const FieldPlan& f, bool len) {
    const std::string tag = std::to_string(f.field->number());
    const std::string member = "this->" + f.member;
    switch (f.shape) {
      case Shape::kOptional:
        return std::string(len ? "wire::optional_len<" : "wire::encode_optional<") + f.codec.codec +
               ">(" + (len ? "" : "out, ") + tag + ", " + member + ")";
      case Shape::kImplicit:
        return std::string(len ? "wire::implicit_len<" : "wire::encode_implicit<") + f.codec.codec +
               ">(" + (len ? "" : "out, ") + tag + ", " + member + ")";
      case Shape::kRepeated:
        return std::string(len ? "wire::repeated_len<" : "wire::encode_repeated<") + f.codec.codec +
               ">(" + (len ? "" : "out, ") + tag + ", " + member + ")";
      case Shape::kMap:
        return std::string(len ? "wire::map_len<" : "wire::encode_map<") + f.key.codec + ", " +
               f.codec.codec + ">(" + (len ? "" : "out, ") + tag + ", " + member + ")";
      case Shape::kOneofMember:
        return std::string(len ? "wire::oneof_member_len<" : "wire::encode_oneof_member<") +
               f.codec.codec + ", " + std::to_string(f.oneof_position) + ">(" +
               (len ? "" : "out, ") + tag + ", " + member + ")";
    }
    return std::string();
  };

  out += "void " + n + "::encode(wire::Bytes& out) const {\n";
  if (plan.fields.empty()) out += "  (void)out;\n";
  for (const FieldPlan& f : plan.fields) out += "  " + call(f, false) + ";\n";
  out += "}\n\n";

  out += "std::size_t " + n + "::encoded_len() const {\n  std::size_t n = 0;\n";
  for (const FieldPlan& f : plan.fields) out += "  n += " + call(f, true) + ";\n";
  out += "  return n;\n}\n\n";

  out += "DecodeStatus " + n +
         "::merge_fields(wire::Reader& reader, std::size_t limit, int budget) {\n"
         "  while (reader.remaining() > limit) {\n"
         "    auto key = reader.read_key();\n"
         "    if (!key) return std::unexpected(std::move(key.error()));\n"
         "    const char* field = nullptr;\n"
         "    DecodeStatus status;\n"
         "    switch (key->tag) {\n";
  for (const FieldPlan& f : plan.fields) {
    std::string merge;
    switch (f.shape) {
      case Shape::kOptional:
        merge = "wire::merge_optional<" + f.codec.codec + ">";
        break;
      case Shape::kImplicit:
        merge = "wire::merge_implicit<" + f.codec.codec + ">";
        break;
      case Shape::kRepeated:
        merge = "wire::merge_repeated<" + f.codec.codec + ">";
        break;
      case Shape::kMap:
        merge = "wire::merge_map<" + f.key.codec + ", " + f.codec.codec + ">";
        break;
      case Shape::kOneofMember:
        merge = "wire::merge_oneof_member<" + f.codec.codec + ", " +
                std::to_string(f.oneof_position) + ">";
        break;
    }
    out += "      case " + std::to_string(f.field->number()) + ":\n";
    out += "        field = \"" + f.frame_field + "\";\n";
    out += "        status = " + merge + "(reader, key->wire_type, this->" + f.member + ", budget);\n";
    out += "        break;\n";
  }
  out += "      default:\n"
         "        status = wire::skip_field(reader, *key, budget);\n"
         "        break;\n"
         "    }\n"
         "    if (!status) {\n"
         "      if (field) status.error().push_frame(\"" +
         plan.message->name() +
         "\", field);\n"
         "      return status;\n"
         "    }\n"
         "  }\n"
         "  return {};\n"
         "}\n\n";
}

std::string FileWriter::header() const {
  std::string out = "// Generated by protoc-gen-kelm from " + file_->name() + ". Do not edit.\n";
  out +=
      "//\n"
      "// Every struct has: decode(body), a whole body with the nesting budget of a\n"
      "// response; encode(out), which appends the body; encoded_len(), its exact\n"
      "// length; merge(body, budget), which merges a body into the value; and\n"
      "// merge_fields(reader, limit, budget), the step the wire runtime calls for\n"
      "// an embedded body.\n"
      "#pragma once\n\n"
      "#include <cstddef>\n#include <cstdint>\n#include <expected>\n#include <map>\n"
      "#include <optional>\n#include <span>\n#include <string>\n#include <string_view>\n"
      "#include <variant>\n#include <vector>\n\n"
      "#include \"kelm/base/box.h\"\n"
      "#include \"kelm/rpc/proto/decode_error.h\"\n"
      "#include \"kelm/rpc/proto/wire.h\"\n";
  for (int i = 0; i < file_->dependency_count(); ++i) {
    out += "#include \"" + output_stem(file_->dependency(i)) + ".pb.h\"\n";
  }
  out += "\nnamespace " + ns_ + " {\n\n";
  for (const MessagePlan& plan : plans_) out += "struct " + plan.name + ";\n";
  out += "\n";
  for (const MessagePlan& plan : plans_) write_struct(out, plan);
  out += "}  // namespace " + ns_ + "\n";
  return out;
}

std::string FileWriter::source() const {
  std::string out = "// Generated by protoc-gen-kelm from " + file_->name() + ". Do not edit.\n";
  out += "#include \"" + output_stem(file_) + ".pb.h\"\n\n#include <utility>\n\n";
  out += "namespace " + ns_ + " {\n\n";
  for (const MessagePlan& plan : plans_) write_functions(out, plan);
  out += "}  // namespace " + ns_ + "\n";
  return out;
}

// ---------------------------------------------------------------------------

class KelmGenerator : public CodeGenerator {
 public:
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

  bool Generate(const FileDescriptor* file, const std::string& parameter,
                GeneratorContext* context, std::string* error) const override {
    std::vector<std::pair<std::string, std::string>> options;
    google::protobuf::compiler::ParseGeneratorParameter(parameter, &options);
    std::set<std::string> boxed;
    for (const auto& [name, value] : options) {
      if (name != "boxed") {
        *error = "unknown parameter: " + name;
        return false;
      }
      boxed.insert(value);
    }
    FileWriter writer(file, boxed);
    if (!writer.plan(error)) return false;
    write(context, output_stem(file) + ".pb.h", writer.header());
    write(context, output_stem(file) + ".pb.cc", writer.source());
    return true;
  }

 private:
  static void write(GeneratorContext* context, const std::string& name, const std::string& text) {
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> stream(context->Open(name));
    google::protobuf::io::Printer printer(stream.get(), '$');
    printer.PrintRaw(text);
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  KelmGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
