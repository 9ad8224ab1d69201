/*
 * Builds a request record, moving the caller's arguments in so that the request holds them itself.
 */
#include "halyard/scripting/script_request.h"

namespace halyard {

CScriptRequest::CScriptRequest(int32_t type, DISPID dispid, platform::com::VariantArray arguments, bool wantsResult)
    : m_nType(type), m_dispid(dispid), m_bWantsResult(wantsResult), m_arguments(std::move(arguments)) {}

}  // namespace halyard
