#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/integration/integration_status.hpp"
#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/platform/http_client.hpp"

namespace kestrelon::integration {

// What the enrollment request tells the platform about this machine.
struct EnrollmentHost {
    std::string device_name;   // the host name; "Kestrelon" when it cannot be read
    std::string architecture;  // "amd64", "arm64", or the kernel's own word for any other machine
};

// This machine, from gethostname and uname.
EnrollmentHost current_enrollment_host();

// The platform's word for a kernel machine name: "x86_64" is "amd64", "aarch64" is "arm64"; any
// other name is sent as the kernel gives it.
std::string enrollment_architecture(std::string_view machine);

// What enrollment reaches outside the integration state: the HTTP client it builds (production
// passes platform::create_http_client) and the facts about this machine it sends.
struct EnrollmentSeams {
    platform::HttpClientFactory http_clients;
    EnrollmentHost host;
};

// Connects this machine with an invitation code: checks the enrollment configuration (the page's
// JSON value, unchanged), identifies the machine to the enrollment endpoint with the device secret
// (made once and kept in the Secret Service), saves the connection the service grants and answers
// the new status. One enrollment runs at a time in the process; a second one waits. The device
// secret and the invitation code go only to an https endpoint, or plain http on this machine.
std::expected<IntegrationStatus, std::string> enroll_device(ServiceIntegration& state,
                                                            const nlohmann::json& config,
                                                            const EnrollmentSeams& seams);

}  // namespace kestrelon::integration
