#!/usr/bin/env python3
"""Generates the VURO message code from the interface descriptions.

Usage: ipcgen.py OUTDIR FILE.idl...

For every FILE.idl, writes OUTDIR/FILE.h and OUTDIR/FILE.cpp: the byte-packed
records, enumerations with their text routines, coding routines, free
routines, interface classes, client stubs, server stubs and module tables.
Also writes OUTDIR/ipc_registry.h and OUTDIR/ipc_registry.cpp: a table of
every record type with fill and compare routines, for the tests only.

The input format is described at the top of ipc_common.idl.
"""

import os
import re
import sys

SCALARS = {
    # name: (C++ type, coding routine, typeless routine, bytes)
    'int8': ('int8_t', 'XDR_char', 'vuro_ipc_int8', 1),
    'uint8': ('uint8_t', 'XDR_u_char', 'vuro_ipc_uint8', 1),
    'int16': ('int16_t', 'XDR_short', 'vuro_ipc_int16', 2),
    'uint16': ('uint16_t', 'XDR_u_short', 'vuro_ipc_uint16', 2),
    'int32': ('int32_t', 'XDR_int', 'vuro_ipc_int32', 4),
    'uint32': ('uint32_t', 'XDR_u_int', 'vuro_ipc_uint32', 4),
    'int64': ('int64_t', 'XDR_hyper', 'vuro_ipc_int64', 8),
    'uint64': ('uint64_t', 'XDR_u_hyper', 'vuro_ipc_uint64', 8),
    'bool': ('bool', 'XDR_bool', 'vuro_ipc_bool', 1),
    'enum32': ('int32_t', 'XDR_enum', 'vuro_ipc_enum', 4),
}
NO_MAX = 0xFFFFFFFF


class IdlError(Exception):
    pass


class Enum:
    def __init__(self, unit, ns, name, e2s):
        self.unit, self.ns, self.name, self.e2s = unit, ns, name, e2s
        self.values = []

    @property
    def cname(self):
        return qualify(self.ns, self.name)


class Field:
    """kind: scalar, enum, record, string, bytes, fixedstring, opaque, array, vector."""

    def __init__(self, kind, name, arg=None, elem=None, type_=None):
        self.kind, self.name, self.arg, self.elem, self.type = kind, name, arg, elem, type_


class Record:
    def __init__(self, unit, ns, name, export, extern, union=None):
        self.unit, self.ns, self.name = unit, ns, name
        self.export, self.extern = export, extern
        self.union = union          # (discriminant Field) for unions
        self.fields = []            # records: fields; unions: [(value, Field or None)]

    @property
    def cname(self):
        return qualify(self.ns, self.name)

    @property
    def proc(self):
        return 'vuro_proc<&%s>' % qualify(self.ns, 'XDR_' + self.name)

    @property
    def routine(self):
        return qualify(self.ns, 'XDR_' + self.name)


class Member:
    def __init__(self, number, name, arg, result, oneway):
        self.number, self.name, self.arg, self.result, self.oneway = number, name, arg, result, oneway


class Interface:
    def __init__(self, name, number, hash_):
        self.name, self.number, self.hash = name, number, hash_
        self.members = []


class Unit:
    def __init__(self, name):
        self.name = name
        self.ns = None
        self.module = None
        self.limits = (0, 0)
        self.imports = []
        self.includes = []
        self.enums = []
        self.records = []
        self.interfaces = []


def qualify(ns, name):
    return '::' + name if ns is None else '::%s::%s' % (ns, name)


class Model:
    def __init__(self):
        self.units = []
        self.types = {}     # (ns, name) -> Enum or Record

    def lookup(self, ns, name, where):
        for key in ((ns, name), (None, name)):
            if key in self.types:
                return self.types[key]
        raise IdlError('%s: unknown type %s' % (where, name))

    def parse_field(self, unit, words, where):
        if len(words) < 2:
            raise IdlError('%s: field needs a type and a name' % where)
        t, name, rest = words[0], words[1], words[2:]

        def number(default=None):
            if rest:
                return int(rest[0], 0)
            if default is None:
                raise IdlError('%s: %s needs a size' % (where, t))
            return default

        m = re.fullmatch(r'(array|vector)<(\w+)>', t)
        if m:
            elem = self.parse_field(unit, [m.group(2), 'element'], where)
            if elem.kind not in ('scalar', 'enum', 'record'):
                raise IdlError('%s: element type %s' % (where, m.group(2)))
            return Field(m.group(1), name, number(NO_MAX if m.group(1) == 'array' else None), elem)
        if t in SCALARS:
            return Field('scalar', name, type_=t)
        if t in ('string', 'bytes'):
            return Field(t, name, number(NO_MAX))
        if t in ('fixedstring', 'opaque'):
            return Field(t, name, number())
        ty = self.lookup(unit.ns, t, where)
        if isinstance(ty, Enum):
            return Field('enum', name, type_=ty)
        return Field('record', name, type_=ty)

    def parse(self, path):
        unit = Unit(os.path.splitext(os.path.basename(path))[0])
        block = None
        with open(path, encoding='utf-8') as f:
            for lineno, raw in enumerate(f, 1):
                where = '%s:%d' % (path, lineno)
                line = raw.split('#', 1)[0].strip()
                if not line:
                    continue
                words = line.split()
                if block is not None:
                    if words == ['end']:
                        block = None
                    elif isinstance(block, Enum):
                        block.values.append((words[0], int(words[1], 0)))
                    elif isinstance(block, Interface):
                        oneway = words[4:] == ['oneway']
                        if len(words) != 4 + oneway:
                            raise IdlError('%s: member: ID NAME ARG RESULT [oneway]' % where)
                        arg = self.parse_param(unit, words[2], where)
                        res = self.parse_param(unit, words[3], where)
                        block.members.append(Member(int(words[0], 0), words[1], arg, res, oneway))
                    elif block.union:
                        if words[0] != 'case':
                            raise IdlError('%s: union arm must start with case' % where)
                        arm = self.parse_field(unit, words[2:], where) if len(words) > 2 else None
                        block.fields.append((int(words[1], 0), arm))
                    else:
                        block.fields.append(self.parse_field(unit, words, where))
                    continue
                kw = words[0]
                if kw == 'unit':
                    if words[1] != unit.name:
                        raise IdlError('%s: unit must be named after its file' % where)
                elif kw == 'namespace':
                    unit.ns = None if words[1] == '-' else words[1]
                elif kw == 'module':
                    unit.module = int(words[1], 0)
                elif kw == 'limits':
                    unit.limits = (int(words[1], 0), int(words[2], 0) * 1000)
                elif kw == 'import':
                    unit.imports.append(words[1])
                elif kw == 'include':
                    unit.includes.append(words[1].strip('"'))
                elif kw == 'enum':
                    block = Enum(unit, unit.ns, words[1], 'e2s' in words[2:])
                    unit.enums.append(block)
                    self.types[(unit.ns, block.name)] = block
                elif kw in ('record', 'union'):
                    flags = words[2:]
                    union = None
                    if kw == 'union':
                        i = flags.index('switch')
                        union = self.parse_field(unit, flags[i + 1:i + 3], where)
                        flags = flags[:i]
                    block = Record(unit, unit.ns, words[1], 'export' in flags, 'extern' in flags, union)
                    unit.records.append(block)
                    self.types[(unit.ns, block.name)] = block
                elif kw == 'interface':
                    block = Interface(words[1], int(words[2], 0), int(words[3], 0))
                    unit.interfaces.append(block)
                else:
                    raise IdlError('%s: unknown keyword %s' % (where, kw))
        if block is not None:
            raise IdlError('%s: missing end' % path)
        if unit.interfaces and unit.module is None:
            raise IdlError('%s: interfaces need a module' % path)
        self.units.append(unit)

    def parse_param(self, unit, word, where):
        if word == '-':
            return None
        if word in ('int32', 'uint32', 'bool', 'enum32'):
            return Field('scalar', 'value', type_=word)
        if word == 'string':
            return Field('string', 'value', NO_MAX)
        ty = self.lookup(unit.ns, word, where)
        return Field('enum' if isinstance(ty, Enum) else 'record', 'value', type_=ty)


# ---------------------------------------------------------------- helpers

def ctype(field):
    """C++ type of a value of the field's element kind."""
    if field.kind == 'scalar':
        return SCALARS[field.type][0]
    if field.kind in ('enum', 'record'):
        return field.type.cname
    if field.kind == 'string':
        return 'char*'
    raise IdlError('no single C++ type for %s' % field.kind)


def elem_proc(field):
    if field.kind == 'scalar':
        return SCALARS[field.type][2]
    if field.kind == 'enum':
        return 'vuro_ipc_enum'
    if field.kind == 'string':
        return 'vuro_ipc_string'
    return field.type.proc


def size_expr(field):
    k = field.kind
    if k == 'scalar':
        return str(SCALARS[field.type][3])
    if k == 'enum':
        return '4'
    if k == 'record':
        return 'sizeof(%s)' % field.type.cname
    if k == 'string':
        return 'sizeof(void*)'
    if k in ('bytes', 'array'):
        return '(4 + sizeof(void*))'
    if k in ('fixedstring', 'opaque'):
        return str(field.arg)
    if k == 'vector':
        return '%d * %s' % (field.arg, size_expr(field.elem))
    raise IdlError(k)


def has_pointers(rec, seen=None):
    fields = [f for _, f in rec.fields if f] if rec.union else rec.fields
    for f in fields:
        if f.kind in ('string', 'bytes', 'array'):
            return True
        if f.kind == 'record' and has_pointers(f.type):
            return True
        if f.kind == 'vector' and f.elem.kind == 'record' and has_pointers(f.elem.type):
            return True
    return False


def declaration(field):
    k, n = field.kind, field.name
    if k in ('scalar', 'enum', 'record'):
        return '%s %s;' % (ctype(field), n)
    if k == 'string':
        return 'char* %s;' % n
    if k == 'bytes':
        return 'vuro_bytes %s;' % n
    if k == 'array':
        return 'vuro_array<%s> %s;' % (ctype(field.elem), n)
    if k == 'fixedstring':
        return 'char %s[%d];' % (n, field.arg)
    if k == 'opaque':
        return 'uint8_t %s[%d];' % (n, field.arg)
    if k == 'vector':
        return '%s %s[%d];' % (ctype(field.elem), n, field.arg)
    raise IdlError(k)


def max_text(v):
    return 'VURO_NO_MAXIMUM' if v == NO_MAX else '%du' % v


def code_field(rec, field):
    """One statement that codes the field of *p (a rec)."""
    off = 'offsetof(%s, %s)' % (rec.cname, field.name)
    k = field.kind
    if k == 'scalar':
        t, routine = SCALARS[field.type][0], SCALARS[field.type][1]
        return '%s(xdrs, vuro_field<%s>(p, %s));' % (routine, t, off)
    if k == 'enum':
        return 'XDR_enum(xdrs, vuro_field<int32_t>(p, %s));' % off
    if k == 'record':
        return '%s(xdrs, vuro_field<%s>(p, %s));' % (field.type.routine, field.type.cname, off)
    if k == 'string':
        return 'XDR_string(xdrs, vuro_field<char*>(p, %s), %s);' % (off, max_text(field.arg))
    if k == 'bytes':
        return ('XDR_bytes(xdrs, vuro_field<void*>(p, %s + 4), vuro_field<vuro_uint32_t>(p, %s), %s);'
                % (off, off, max_text(field.arg)))
    if k == 'array':
        return ('XDR_array(xdrs, vuro_field<void*>(p, %s + 4), vuro_field<vuro_uint32_t>(p, %s), %s, '
                'sizeof(%s), %s);' % (off, off, max_text(field.arg), ctype(field.elem), elem_proc(field.elem)))
    if k == 'fixedstring':
        return 'XDR_fixedstring(xdrs, vuro_field<char>(p, %s), %du);' % (off, field.arg)
    if k == 'opaque':
        return 'XDR_opaque(xdrs, vuro_field<void>(p, %s), %du);' % (off, field.arg)
    if k == 'vector':
        return ('XDR_vector(xdrs, vuro_field<void>(p, %s), %du, sizeof(%s), %s);'
                % (off, field.arg, ctype(field.elem), elem_proc(field.elem)))
    raise IdlError(k)


class Writer:
    def __init__(self):
        self.lines = []

    def __call__(self, text='', *args):
        self.lines.append((text % args) if args else text)

    def text(self):
        return '\n'.join(self.lines) + '\n'


def open_ns(w, ns):
    if ns:
        w('namespace %s {', ns)
        w()


def close_ns(w, ns):
    if ns:
        w('} // namespace %s', ns)
        w()


def param_decl(field, is_arg):
    """C++ parameter type of a member's argument or result."""
    if field.kind == 'record':
        return '%s*' % field.type.cname
    if field.kind == 'string':
        return 'const char*'
    return ctype(field)


def method_signature(m):
    params = []
    ret = 'void'
    if m.result is not None:
        if m.result.kind == 'record':
            params.append('%s* result' % m.result.type.cname)
        else:
            ret = ctype(m.result)
    if m.arg is not None:
        params.append('%s argument' % param_decl(m.arg, True))
    return ret, ', '.join(params)


# ---------------------------------------------------------------- header

def write_header(model, unit):
    w = Writer()
    w('// Generated by ipcgen.py from %s.idl; do not edit.', unit.name)
    w('#pragma once')
    w()
    w('#include <algorithm>')
    w('#include <cstddef>')
    w('#include <cstdint>')
    w()
    w('#include "vuro/ipc/vuro_ipc_support.h"')
    for inc in unit.includes:
        w('#include "%s"', inc)
    for imp in unit.imports:
        w('#include "vuro/ipc/%s.h"', imp)
    w()
    open_ns(w, unit.ns)
    for e in unit.enums:
        w('enum %s : int32_t {', e.name)
        for n, v in e.values:
            w('    %s = %d,', n, v)
        w('};')
        w()
        if e.e2s:
            w('const char* %s_to_text(int32_t value);', e.name)
            w('IPC_EXPORT const char* VURO_STDCALL __E2S_%s(%s value);', e.name, e.name)
            w()
    # The packed structs.
    w('#pragma pack(push, 1)')
    w()
    for r in unit.records:
        if r.extern:
            continue
        w('struct %s {', r.name)
        if r.union:
            w('    %s', declaration(r.union))
            w('    union {')
            for _, arm in r.fields:
                if arm:
                    w('        %s', declaration(arm))
            w('    };')
        else:
            for f in r.fields:
                w('    %s', declaration(f))
        w('};')
        w()
    w('#pragma pack(pop)')
    w()
    for r in unit.records:
        w('void XDR_%s(XDR_Stream* xdrs, %s* p);', r.name, r.name)
        if r.export:
            w('IPC_EXPORT void VURO_STDCALL %s_Free(%s* p);', r.name, r.name)
            w('IPC_EXPORT void VURO_STDCALL %s_Free_Clone(%s* p);', r.name, r.name)
    w()
    for itf in unit.interfaces:
        write_interface_decl(w, unit, itf)
    if unit.interfaces:
        write_module_template(w, unit)
    close_ns(w, unit.ns)
    for r in unit.records:
        w('template <> struct vuro_record_traits<%s> {', r.cname)
        w('    static constexpr vuro_xdr_proc proc = %s;', r.proc)
        w('    static constexpr const char* name = "%s";', r.name)
        w('};')
    w()
    # Layout checks.
    for r in unit.records:
        offset = '0'
        if r.union:
            w('static_assert(offsetof(%s, %s) == 0);', r.cname, r.union.name)
            arms = [size_expr(a) for _, a in r.fields if a]
            for _, a in r.fields:
                if a:
                    w('static_assert(offsetof(%s, %s) == 4);', r.cname, a.name)
            w('static_assert(sizeof(%s) == 4 + std::max<size_t>({0%s}));', r.cname,
              ''.join(', ' + s for s in arms))
            continue
        for f in r.fields:
            w('static_assert(offsetof(%s, %s) == %s);', r.cname, f.name, offset)
            offset = '%s + %s' % (offset, size_expr(f)) if offset != '0' else size_expr(f)
        w('static_assert(sizeof(%s) == %s);', r.cname, offset)
    return w.text()


def write_interface_decl(w, unit, itf):
    w('// Interface %s (module %d, interface %d, hash 0x%08X).', itf.name, unit.module, itf.number, itf.hash)
    w('constexpr vuro_uint32_t %s_hash = 0x%08Xu;', itf.name, itf.hash)
    for m in itf.members:
        w('constexpr vuro_uint32_t %s_%s_id = 0x%08Xu;', itf.name, m.name, call_id(unit, itf, m))
    w()
    w('class %s : public VURO_Interface {', itf.name)
    w('public:')
    for m in itf.members:
        ret, params = method_signature(m)
        w('    virtual %s %s(%s) = 0;', ret, m.name, params)
    w('};')
    w()
    w('// Calls over a connection it does not own; no lock and no state of its own.')
    w('class %s_client_stub : public %s {', itf.name, itf.name)
    w('public:')
    w('    explicit %s_client_stub(VURO_Client_Connection* connection) : connection_(connection) {}', itf.name)
    w('    ~%s_client_stub() override;', itf.name)
    w('    void release() override {}')
    for m in itf.members:
        ret, params = method_signature(m)
        w('    %s %s(%s) override;', ret, m.name, params)
    w()
    w('protected:')
    w('    VURO_Client_Connection* connection_;')
    w('};')
    w()
    for m in itf.members:
        w('void %s_%s_stub(VURO_Server_Connection* connection, VURO_Interface* servant);', itf.name, m.name)
    w('extern const vuro_member_def %s_members[%d];', itf.name, max_member(itf) + 1)
    w()


def max_member(itf):
    return max(m.number for m in itf.members)


def call_id(unit, itf, m):
    return (unit.module << 24) | (itf.number << 16) | (0x100 if m.oneway else 0) | m.number


def write_module_template(w, unit):
    count = max(i.number for i in unit.interfaces) + 1
    name = unit.ns
    factories = ', '.join('vuro_servant_factory %s_factory' % i.name for i in unit.interfaces)
    w('// The module table of %s; the serving side supplies the factories:', name)
    w('// module_definition<%s>::def.', ', '.join('&make_' + i.name.lower() for i in unit.interfaces))
    w('template <%s>', factories)
    w('struct module_definition {')
    w('    static constexpr vuro_interface_def interfaces[%d] = {', count)
    by_number = {i.number: i for i in unit.interfaces}
    for n in range(count):
        i = by_number.get(n)
        if i is None:
            w('        {0, nullptr, nullptr, 0, nullptr},')
        else:
            w('        {%du, %s_factory, %s_members, 0x%08Xu, "%s"},', max_member(i) + 1, i.name, i.name,
              i.hash, i.name)
    w('    };')
    w('    static constexpr vuro_module_def def = {VURO_MODULE_DEF_MAGIC, %d, %du, interfaces, "%s", %du, %du};',
      unit.module, count, name, unit.limits[0], unit.limits[1])
    w('};')
    w()


# ---------------------------------------------------------------- source

def write_source(model, unit):
    w = Writer()
    w('// Generated by ipcgen.py from %s.idl; do not edit.', unit.name)
    w('#include "vuro/ipc/%s.h"', unit.name)
    w()
    open_ns(w, unit.ns)
    for e in unit.enums:
        if not e.e2s:
            continue
        w('const char* %s_to_text(int32_t value)', e.name)
        w('{')
        w('    switch (value) {')
        for n, v in e.values:
            w('    case %d: return "%s";', v, n)
        w('    default: return "<Unknown:%s>";', e.name)
        w('    }')
        w('}')
        w()
        w('const char* VURO_STDCALL __E2S_%s(%s value)', e.name, e.name)
        w('{')
        w('    return %s_to_text(value);', e.name)
        w('}')
        w()
    for r in unit.records:
        w('void XDR_%s(XDR_Stream* xdrs, %s* p)', r.name, r.name)
        w('{')
        if not has_pointers(r) and r.fields:
            w('    if (xdrs->mode == XDR_Stream::FREE)')
            w('        return;  // nothing of its own to release')
        if r.union:
            w('    %s', code_field(r, r.union))
            w('    int32_t which;')
            w('    std::memcpy(&which, vuro_field<char>(p, offsetof(%s, %s)), sizeof which);', r.name, r.union.name)
            w('    switch (which) {')
            for value, arm in r.fields:
                w('    case %d:', value)
                if arm:
                    w('        %s', code_field(r, arm))
                w('        break;')
            w('    default:')
            w('        throw_invalid_union("%s", which);', r.name)
            w('    }')
        else:
            if not r.fields:
                w('    (void)xdrs;')
                w('    (void)p;')
            for f in r.fields:
                w('    %s', code_field(r, f))
        w('}')
        w()
        if r.export:
            pointers = has_pointers(r)
            w('void VURO_STDCALL %s_Free(%s* p)', r.name, r.name)
            w('{')
            if pointers:
                w('    if (p)')
                w('        XDR_Free_Unguarded(p, %s);', r.proc)
            else:
                w('    (void)p;  // nothing of its own to release')
            w('}')
            w()
            w('void VURO_STDCALL %s_Free_Clone(%s* p)', r.name, r.name)
            w('{')
            if pointers:
                w('    if (p)')
                w('        XDR_Free_Unguarded(p, %s);', r.proc)
            w('    vuro_free(p);')
            w('}')
            w()
    for itf in unit.interfaces:
        write_interface_code(w, unit, itf)
    close_ns(w, unit.ns)
    return w.text()


def routine_of(field):
    if field is None:
        return 'XDR_void'
    return elem_proc(field)


def write_interface_code(w, unit, itf):
    w('%s_client_stub::~%s_client_stub()', itf.name, itf.name)
    w('{')
    w('    if (connection_)')
    w('        connection_->release();')
    w('}')
    w()
    for m in itf.members:
        ret, params = method_signature(m)
        w('%s %s_client_stub::%s(%s)', ret, itf.name, m.name, params)
        w('{')
        res_ptr, res_proc = 'nullptr', 'XDR_void'
        if m.result is not None:
            if m.result.kind == 'record':
                res_ptr = 'result'
            else:
                w('    %s value{};', ctype(m.result))
                res_ptr = '&value'
            res_proc = routine_of(m.result)
        arg_ptr, arg_proc = 'nullptr', 'XDR_void'
        if m.arg is not None:
            if m.arg.kind == 'record':
                arg_ptr = 'argument'
            elif m.arg.kind == 'string':
                w('    const char* text = argument;')
                arg_ptr = '&text'
            else:
                w('    %s arg = argument;', ctype(m.arg))
                arg_ptr = '&arg'
            arg_proc = routine_of(m.arg)
        w('    connection_->call(%s_%s_id, %s_hash, %s, %s, %s, %s, %s);', itf.name, m.name, itf.name,
          res_ptr, res_proc, arg_ptr, arg_proc, 'true' if m.oneway else 'false')
        if m.result is not None and m.result.kind != 'record':
            w('    return value;')
        w('}')
        w()
    for m in itf.members:
        w('void %s_%s_stub(VURO_Server_Connection* connection, VURO_Interface* servant)', itf.name, m.name)
        w('{')
        args = []
        if m.arg is not None:
            if m.arg.kind == 'record':
                w('    VURO_Value<%s> arg;', m.arg.type.cname)
                w('    connection->get_args(&arg.value, %s);', routine_of(m.arg))
                args.append('&arg.value')
            elif m.arg.kind == 'string':
                w('    VURO_String_Value arg;')
                w('    connection->get_args(&arg.value, vuro_ipc_string);')
                args.append('arg.value')
            else:
                w('    %s arg{};', ctype(m.arg))
                w('    connection->get_args(&arg, %s);', routine_of(m.arg))
                args.append('arg')
        if m.arg is None and (m.result is None or m.oneway):
            w('    (void)connection;')
        target = 'static_cast<%s*>(servant)->%s' % (itf.name, m.name)
        if m.result is None:
            w('    %s(%s);', target, ', '.join(args))
            if not m.oneway:
                w('    connection->send_reply(nullptr, XDR_void);')
        elif m.result.kind == 'record':
            w('    VURO_Value<%s> res;', m.result.type.cname)
            w('    %s(%s);', target, ', '.join(['&res.value'] + args))
            if not m.oneway:
                w('    connection->send_reply(&res.value, %s);', routine_of(m.result))
        else:
            w('    %s res = %s(%s);', ctype(m.result), target, ', '.join(args))
            if not m.oneway:
                w('    connection->send_reply(&res, %s);', routine_of(m.result))
        w('}')
        w()
    w('const vuro_member_def %s_members[%d] = {', itf.name, max_member(itf) + 1)
    by_number = {m.number: m for m in itf.members}
    for n in range(max_member(itf) + 1):
        m = by_number.get(n)
        if m is None:
            w('    {nullptr, 0, nullptr},')
        else:
            w('    {%s_%s_stub, %d, "%s"},', itf.name, m.name, 1 if m.oneway else 0, m.name)
    w('};')
    w()


# ---------------------------------------------------------------- test registry

def write_registry(model):
    h = Writer()
    h('// Generated by ipcgen.py; do not edit. Every generated record type, for tests.')
    h('#pragma once')
    h()
    h('#include <cstddef>')
    h('#include <random>')
    h()
    h('#include "vuro/vuro_xdr.h"')
    h()
    h('struct vuro_ipc_type_info {')
    h('    const char* name;          // qualified, without the leading ::')
    h('    size_t size;')
    h('    vuro_xdr_proc proc;')
    h('    // A value within every maximum, built of vuro_alloc blocks.')
    h('    void (*fill)(std::mt19937& rng, void* p);')
    h('    // Field by field; a null string equals "".')
    h('    bool (*equal)(const void* a, const void* b);')
    h('    // The exported free routines; null for types without exports.')
    h('    void (*free_)(void* p);')
    h('    void (*free_clone)(void* p);')
    h('};')
    h()
    h('extern const vuro_ipc_type_info vuro_ipc_types[];')
    h('extern const size_t vuro_ipc_type_count;')

    w = Writer()
    w('// Generated by ipcgen.py; do not edit.')
    w('#include "vuro/ipc/ipc_registry.h"')
    w()
    w('#include <cstring>')
    w()
    for u in model.units:
        w('#include "vuro/ipc/%s.h"', u.name)
    w()
    w('namespace {')
    w()
    w('template <class T> T rnd(std::mt19937& rng)')
    w('{')
    w('    uint64_t v = (uint64_t(rng()) << 32) | rng();')
    w('    T t;')
    w('    std::memcpy(&t, &v, sizeof t);')
    w('    return t;')
    w('}')
    w()
    w('char* rnd_string(std::mt19937& rng, uint32_t maximum)')
    w('{')
    w('    uint32_t n = rng() % 24;')
    w('    if (n > maximum) n = maximum;')
    w('    if (rng() % 8 == 0) n = maximum < 300 ? maximum : n;  // at the limit now and then')
    w('    char* s = static_cast<char*>(vuro_alloc(n + 1));')
    w('    for (uint32_t i = 0; i < n; ++i) s[i] = char(\'!\' + rng() % 94);')
    w('    s[n] = 0;')
    w('    return s;')
    w('}')
    w()
    w('bool same_string(const char* a, const char* b)')
    w('{')
    w('    return std::strcmp(a ? a : "", b ? b : "") == 0;')
    w('}')
    w()
    w('template <class T> T get(const void* p) { T t; std::memcpy(&t, p, sizeof t); return t; }')
    w('template <class T> void put(void* p, T t) { std::memcpy(p, &t, sizeof t); }')
    w()
    records = [r for u in model.units for r in u.records]
    for r in records:
        w('void fill_%s(std::mt19937& rng, void* p);', mangle(r))
        w('bool equal_%s(const void* a, const void* b);', mangle(r))
    w()
    for r in records:
        write_fill(w, r)
        write_equal(w, r)
    w('} // namespace')
    w()
    w('const vuro_ipc_type_info vuro_ipc_types[] = {')
    for r in records:
        free_ = free_clone = 'nullptr'
        if r.export:
            base = qualify(r.ns, r.name)
            free_ = '[](void* p) { %s_Free(static_cast<%s*>(p)); }' % (base, r.cname)
            free_clone = '[](void* p) { %s_Free_Clone(static_cast<%s*>(p)); }' % (base, r.cname)
        w('    {"%s", sizeof(%s), %s, fill_%s, equal_%s, %s, %s},', r.cname[2:], r.cname, r.proc,
          mangle(r), mangle(r), free_, free_clone)
    w('};')
    w('const size_t vuro_ipc_type_count = sizeof vuro_ipc_types / sizeof vuro_ipc_types[0];')
    return h.text(), w.text()


def mangle(r):
    return (r.ns + '_' if r.ns else '') + r.name


def fill_stmt(w, field, at, indent):
    """Statements filling the value of field at address expression `at`."""
    k = field.kind
    pad = ' ' * indent
    if k == 'scalar':
        t = SCALARS[field.type][0]
        if t == 'bool':
            w('%sput<uint8_t>(%s, uint8_t(rng() & 1));', pad, at)
        else:
            w('%sput<%s>(%s, rnd<%s>(rng));', pad, t, at, t)
    elif k == 'enum':
        w('%sput<int32_t>(%s, rnd<int32_t>(rng));', pad, at)
    elif k == 'record':
        w('%sfill_%s(rng, %s);', pad, mangle(field.type), at)
    elif k == 'string':
        w('%sput<char*>(%s, rnd_string(rng, %du));', pad, at, min(field.arg, 0x7FFFFFFF))
    elif k in ('bytes', 'array'):
        if k == 'bytes':
            w('%s{', pad)
            w('%s    uint32_t n = rng() %% 40;', pad)
            w('%s    if (n > %du) n = %du;', pad, min(field.arg, 1 << 20), min(field.arg, 1 << 20))
            w('%s    unsigned char* d = n ? static_cast<unsigned char*>(vuro_alloc(n)) : nullptr;', pad)
            w('%s    for (uint32_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(rng());', pad)
            w('%s    put<uint32_t>(%s, n);', pad, at)
            w('%s    put<unsigned char*>(static_cast<char*>(%s) + 4, d);', pad, at)
            w('%s}', pad)
        else:
            es = 'sizeof(%s)' % ctype(field.elem)
            w('%s{', pad)
            w('%s    uint32_t n = rng() %% 4;', pad)
            w('%s    if (n > %du) n = %du;', pad, min(field.arg, 1 << 20), min(field.arg, 1 << 20))
            w('%s    if (rng() %% 8 == 0 && %du <= 40) n = %du;', pad, min(field.arg, 1 << 20),
              min(field.arg, 1 << 20))
            w('%s    char* d = n ? static_cast<char*>(vuro_alloc(n * %s)) : nullptr;', pad, es)
            w('%s    if (d) std::memset(d, 0, n * %s);', pad, es)
            w('%s    put<uint32_t>(%s, n);', pad, at)
            w('%s    put<char*>(static_cast<char*>(%s) + 4, d);', pad, at)
            w('%s    for (uint32_t i = 0; i < n; ++i) {', pad)
            fill_stmt(w, field.elem, 'd + i * %s' % es, indent + 8)
            w('%s    }', pad)
            w('%s}', pad)
    elif k == 'fixedstring':
        w('%s{', pad)
        w('%s    char* s = static_cast<char*>(%s);', pad, at)
        w('%s    std::memset(s, 0, %d);', pad, field.arg)
        w('%s    uint32_t n = rng() %% 2 ? %d - 1 : rng() %% %d;', pad, field.arg, field.arg)
        w('%s    for (uint32_t i = 0; i < n; ++i) s[i] = char(\'!\' + rng() %% 94);', pad)
        w('%s}', pad)
    elif k == 'opaque':
        w('%sfor (int i = 0; i < %d; ++i) reinterpret_cast<unsigned char*>(%s)[i] = static_cast<unsigned char>(rng());',
          pad, field.arg, at)
    elif k == 'vector':
        es = 'sizeof(%s)' % ctype(field.elem)
        w('%sfor (int i = 0; i < %d; ++i) {', pad, field.arg)
        fill_stmt(w, field.elem, 'static_cast<char*>(%s) + i * %s' % (at, es), indent + 4)
        w('%s}', pad)


def equal_expr_stmt(w, field, a, b, indent):
    """Statements that return false when the values at a and b differ."""
    k = field.kind
    pad = ' ' * indent
    if k == 'scalar':
        t = SCALARS[field.type][0]
        if t == 'bool':
            t = 'uint8_t'
        w('%sif (get<%s>(%s) != get<%s>(%s)) return false;', pad, t, a, t, b)
    elif k == 'enum':
        w('%sif (get<int32_t>(%s) != get<int32_t>(%s)) return false;', pad, a, b)
    elif k == 'record':
        w('%sif (!equal_%s(%s, %s)) return false;', pad, mangle(field.type), a, b)
    elif k == 'string':
        w('%sif (!same_string(get<char*>(%s), get<char*>(%s))) return false;', pad, a, b)
    elif k == 'bytes':
        w('%s{', pad)
        w('%s    uint32_t n = get<uint32_t>(%s);', pad, a)
        w('%s    if (n != get<uint32_t>(%s)) return false;', pad, b)
        w('%s    if (n && std::memcmp(get<unsigned char*>(static_cast<const char*>(%s) + 4), '
          'get<unsigned char*>(static_cast<const char*>(%s) + 4), n) != 0) return false;', pad, a, b)
        w('%s}', pad)
    elif k == 'array':
        es = 'sizeof(%s)' % ctype(field.elem)
        w('%s{', pad)
        w('%s    uint32_t n = get<uint32_t>(%s);', pad, a)
        w('%s    if (n != get<uint32_t>(%s)) return false;', pad, b)
        w('%s    const char* da = get<char*>(static_cast<const char*>(%s) + 4);', pad, a)
        w('%s    const char* db = get<char*>(static_cast<const char*>(%s) + 4);', pad, b)
        w('%s    for (uint32_t i = 0; i < n; ++i) {', pad)
        equal_expr_stmt(w, field.elem, 'da + i * %s' % es, 'db + i * %s' % es, indent + 8)
        w('%s    }', pad)
        w('%s}', pad)
    elif k == 'fixedstring':
        w('%sif (std::strncmp(static_cast<const char*>(%s), static_cast<const char*>(%s), %d) != 0) return false;',
          pad, a, b, field.arg - 1)
    elif k == 'opaque':
        w('%sif (std::memcmp(%s, %s, %d) != 0) return false;', pad, a, b, field.arg)
    elif k == 'vector':
        es = 'sizeof(%s)' % ctype(field.elem)
        w('%sfor (int i = 0; i < %d; ++i) {', pad, field.arg)
        equal_expr_stmt(w, field.elem, 'static_cast<const char*>(%s) + i * %s' % (a, es),
                        'static_cast<const char*>(%s) + i * %s' % (b, es), indent + 4)
        w('%s}', pad)


def write_fill(w, r):
    w('void fill_%s(std::mt19937& rng, void* p)', mangle(r))
    w('{')
    w('    (void)rng;')
    at = lambda f: 'static_cast<char*>(p) + offsetof(%s, %s)' % (r.cname, f.name)
    if r.union:
        values = [v for v, _ in r.fields]
        w('    static const int32_t arms[] = {%s};', ', '.join(str(v) for v in values))
        w('    const int32_t which = arms[rng() %% %d];', len(values))
        w('    put<int32_t>(%s, which);', at(r.union))
        w('    switch (which) {')
        for v, arm in r.fields:
            w('    case %d:', v)
            if arm:
                fill_stmt(w, arm, at(arm), 8)
            w('        break;')
        w('    }')
    else:
        for f in r.fields:
            fill_stmt(w, f, at(f), 4)
    w('}')
    w()


def write_equal(w, r):
    w('bool equal_%s(const void* a, const void* b)', mangle(r))
    w('{')
    at = lambda x, f: 'static_cast<const char*>(%s) + offsetof(%s, %s)' % (x, r.cname, f.name)
    if r.union:
        equal_expr_stmt(w, r.union, at('a', r.union), at('b', r.union), 4)
        w('    switch (get<int32_t>(%s)) {', at('a', r.union))
        for v, arm in r.fields:
            w('    case %d:', v)
            if arm:
                equal_expr_stmt(w, arm, at('a', arm), at('b', arm), 8)
            w('        break;')
        w('    }')
    else:
        if not r.fields:
            w('    (void)a;')
            w('    (void)b;')
        for f in r.fields:
            equal_expr_stmt(w, f, at('a', f), at('b', f), 4)
    w('    return true;')
    w('}')
    w()


# ---------------------------------------------------------------- main

def write_if_changed(path, text):
    try:
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                os.utime(path)   # up to date for the build tool, nothing to recompile
                return
    except FileNotFoundError:
        pass
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def in_import_order(paths):
    """The descriptions ordered so that every unit comes after its imports."""
    by_unit = {os.path.splitext(os.path.basename(p))[0]: p for p in paths}
    imports = {}
    for unit, path in by_unit.items():
        with open(path, encoding='utf-8') as f:
            imports[unit] = [line.split()[1] for line in f
                             if line.split()[:1] == ['import'] and len(line.split()) > 1]
    ordered, state = [], {}

    def visit(unit, chain):
        if state.get(unit) == 'done':
            return
        if state.get(unit) == 'open':
            raise IdlError('import cycle: %s' % ' -> '.join(chain + [unit]))
        if unit not in by_unit:
            raise IdlError('%s imports unknown unit %s' % (chain[-1], unit))
        state[unit] = 'open'
        for dep in imports[unit]:
            visit(dep, chain + [unit])
        state[unit] = 'done'
        ordered.append(by_unit[unit])

    for unit in sorted(by_unit):
        visit(unit, [])
    return ordered


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    out = argv[1]
    model = Model()
    try:
        for path in in_import_order(argv[2:]):
            model.parse(path)
    except IdlError as e:
        sys.stderr.write('ipcgen: %s\n' % e)
        return 1
    os.makedirs(out, exist_ok=True)
    for u in model.units:
        write_if_changed(os.path.join(out, u.name + '.h'), write_header(model, u))
        write_if_changed(os.path.join(out, u.name + '.cpp'), write_source(model, u))
    h, c = write_registry(model)
    write_if_changed(os.path.join(out, 'ipc_registry.h'), h)
    write_if_changed(os.path.join(out, 'ipc_registry.cpp'), c)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
