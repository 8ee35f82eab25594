#include "platform/service/service_connection.h"

namespace platform::service {

std::string_view describe(ServiceError error) {
  switch (error) {
    case ServiceError::interrupted:
      return "interrupted";
    case ServiceError::invalid:
      return "invalid";
    case ServiceError::signature:
      return "signature";
    case ServiceError::other:
      break;
  }
  return "error";
}

}  // namespace platform::service
