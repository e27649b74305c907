/*
 * Answers status and value requests by copying texts from the one shared ServiceContext into the
 * result structures. Both servants replace a result's old text with a fresh heap copy, so a result
 * owns its strings and never points into the store. The module definition at the end ties the two
 * classes to their factories.
 */
#include "service/status_servants.h"

#include <string>

#include "service/service_context.h"

namespace IPC_DA_Status {

namespace {

// Copies first and frees afterwards, so the new text may even come from the block being replaced.
void set_text(t_status* result, const std::string& text)
{
    char* old = result->text;
    result->text = vuro_strdup(text.c_str());
    vuro_free(old);
}

const char* or_empty(const char* text) { return text ? text : ""; }

} // namespace

void Status_impl::getCurrentStatus(t_status* result)
{
    set_text(result, ServiceContext::instance()->GetValue("status", "service"));
}

void Status_impl::getDBServerStatus(t_status* result)
{
    set_text(result, ServiceContext::instance()->GetValue("status", "db"));
}

void Status_impl::getExtCDRServerStatus(t_status* result)
{
    set_text(result, ServiceContext::instance()->GetValue("status", "cdr"));
}

void Status_impl::getStatusEx(t_status* result, t_get_status_ex*)
{
    set_text(result, "processing...");
}

void Control_impl::get(t_get_res* result, t_get_req* argument)
{
    // Cleared first, so that both early returns below, the refusal and the empty value, read as
    // not found.
    result->found = false;
    const std::string section = or_empty(argument->section);
    const std::string key = or_empty(argument->key);
    // The store addresses values by the joined text, so the refusal must
    // look at the joined text too: "params.service"/"password" is the same
    // value as "params"/"service.password".
    if (section + "." + key == kServicePasswordKey)
        return;
    const std::string value = ServiceContext::instance()->GetValue(section, key);
    if (value.empty())
        return;
    // Both copies exist before either old block is freed, so the result never holds a freed
    // pointer.
    char* name = vuro_strdup(section.c_str());
    char* text = vuro_strdup(value.c_str());
    vuro_free(result->name);
    vuro_free(result->value);
    result->name = name;
    result->value = text;
    result->flag = false;
    result->found = true;
}

void Control_impl::getLong(t_get_res* result, t_get_req* argument)
{
    get(result, argument);
}

} // namespace IPC_DA_Status

const vuro_module_def* IPC_DA_Status_module_def()
{
    using Def = IPC_DA_Status::module_definition<&vuro_new_servant<IPC_DA_Status::Status_impl>,
                                                 &vuro_new_servant<IPC_DA_Status::Control_impl>>;
    return &Def::def;
}
