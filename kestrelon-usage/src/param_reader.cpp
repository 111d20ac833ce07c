/*
 * Reads a parameter record by handing the shared record reader a fixed policy, in which only the
 * record's name varies, so parameter records all follow the same shape, check order and wording.
 */
#include "kestrelon/usage/param_reader.hpp"

namespace kestrelon::usage {

RecordPolicy param_policy(std::string_view record_name) {
    return RecordPolicy{record_name, RecordShape::ObjectOrArray, CheckOrder::AsGiven, &kPlainWording};
}

std::expected<FieldValues, std::string> read_param_record(const nlohmann::json& params,
                                                          std::string_view record_name,
                                                          std::span<const FieldRule> fields) {
    return read_record_values(params, param_policy(record_name), fields);
}

}  // namespace kestrelon::usage
