-- A Wireshark dissector for USBTMC and USB488 interfaces (interface class
-- 0xFE, subclass 3), written from the layouts of the USBTMC 1.0 and USB488
-- 1.0 standards: the bulk messages (MsgID, bTag, bTagInverse, TransferSize,
-- bmTransferAttributes, payload and alignment padding, and the payload of a
-- message that continues into further transfers), the class requests with
-- their USBTMC_status answers, and the interrupt-IN notifications.
--
-- Wireshark learns an interface's class from the configuration descriptor,
-- so a capture must begin before the device is enumerated. Load it with
-- "tshark -X lua_script:usbtmc.lua", or put it in a Lua plugin folder
-- (Wireshark's About > Folders lists them).

local usbtmc = Proto("usbtmc", "USB Test and Measurement Class")

local kInterfaceClass = 0xFE
local kHeaderBytes = 12
local kAlignment = 4

local msg_ids = {
    [1] = "DEV_DEP_MSG_OUT",
    [2] = "REQUEST_DEV_DEP_MSG_IN",  -- on bulk-OUT; DEV_DEP_MSG_IN on bulk-IN
    [126] = "VENDOR_SPECIFIC_OUT",
    [127] = "REQUEST_VENDOR_SPECIFIC_IN",  -- on bulk-OUT; VENDOR_SPECIFIC_IN on bulk-IN
    [128] = "TRIGGER",
}
local msg_ids_in = { [2] = "DEV_DEP_MSG_IN", [127] = "VENDOR_SPECIFIC_IN" }

local requests = {
    [1] = "INITIATE_ABORT_BULK_OUT",
    [2] = "CHECK_ABORT_BULK_OUT_STATUS",
    [3] = "INITIATE_ABORT_BULK_IN",
    [4] = "CHECK_ABORT_BULK_IN_STATUS",
    [5] = "INITIATE_CLEAR",
    [6] = "CHECK_CLEAR_STATUS",
    [7] = "GET_CAPABILITIES",
    [64] = "INDICATOR_PULSE",
    [128] = "READ_STATUS_BYTE",
    [160] = "REN_CONTROL",
    [161] = "GO_TO_LOCAL",
    [162] = "LOCAL_LOCKOUT",
}

local statuses = {
    [0x01] = "STATUS_SUCCESS",
    [0x02] = "STATUS_PENDING",
    [0x20] = "STATUS_INTERRUPT_IN_BUSY",
    [0x80] = "STATUS_FAILED",
    [0x81] = "STATUS_TRANSFER_NOT_IN_PROGRESS",
    [0x82] = "STATUS_SPLIT_NOT_IN_PROGRESS",
    [0x83] = "STATUS_SPLIT_IN_PROGRESS",
}

local f = {
    msgid = ProtoField.uint8("usbtmc.msgid", "MsgID", base.DEC, msg_ids),
    msgid_in = ProtoField.uint8("usbtmc.msgid", "MsgID", base.DEC, msg_ids_in),
    btag = ProtoField.uint8("usbtmc.btag", "bTag", base.DEC),
    btag_inverse = ProtoField.uint8("usbtmc.btag_inverse", "bTagInverse", base.HEX),
    reserved = ProtoField.bytes("usbtmc.reserved", "Reserved"),
    transfer_size = ProtoField.uint32("usbtmc.transfer_size", "TransferSize", base.DEC),
    attributes = ProtoField.uint8("usbtmc.attributes", "bmTransferAttributes", base.HEX),
    eom = ProtoField.bool("usbtmc.attributes.eom", "EOM", 8, { "the last transfer of the message", "more follow" }, 0x01),
    termchar_enabled = ProtoField.bool("usbtmc.attributes.termchar_enabled", "TermCharEnabled", 8, nil, 0x02),
    termchar_ended = ProtoField.bool("usbtmc.attributes.termchar", "Ended by TermChar", 8, nil, 0x02),
    termchar = ProtoField.uint8("usbtmc.termchar", "TermChar", base.HEX),
    payload = ProtoField.bytes("usbtmc.payload", "Payload"),
    payload_text = ProtoField.string("usbtmc.payload_text", "Payload text"),
    padding = ProtoField.bytes("usbtmc.padding", "Alignment padding"),
    continuation = ProtoField.bytes("usbtmc.continuation", "Payload continued from an earlier transfer"),
    trailing = ProtoField.bytes("usbtmc.trailing", "Bytes after the message"),

    request = ProtoField.uint8("usbtmc.request", "bRequest", base.DEC, requests),
    request_btag = ProtoField.uint8("usbtmc.request.btag", "bTag", base.DEC),
    request_endpoint = ProtoField.uint8("usbtmc.request.endpoint", "Endpoint", base.HEX),
    request_interface = ProtoField.uint8("usbtmc.request.interface", "Interface", base.DEC),
    request_value = ProtoField.uint16("usbtmc.request.value", "wValue", base.HEX),
    request_length = ProtoField.uint16("usbtmc.request.length", "wLength", base.DEC),
    response_to = ProtoField.uint8("usbtmc.response_to", "Response to", base.DEC, requests),
    status = ProtoField.uint8("usbtmc.status", "USBTMC_status", base.HEX, statuses),
    response_btag = ProtoField.uint8("usbtmc.response.btag", "bTag", base.DEC),
    abort_in_fifo = ProtoField.bool("usbtmc.abort_in.fifo", "Bulk-IN FIFO holds data", 8, nil, 0x01),
    clear_fifo = ProtoField.bool("usbtmc.clear.fifo", "Bulk-IN FIFO holds data", 8, nil, 0x01),
    nbytes = ProtoField.uint32("usbtmc.nbytes", "Bytes transferred", base.DEC),
    bcd_usbtmc = ProtoField.uint16("usbtmc.bcd_usbtmc", "bcdUSBTMC", base.HEX),
    if_caps = ProtoField.uint8("usbtmc.interface_capabilities", "USBTMC interface capabilities", base.HEX),
    if_pulse = ProtoField.bool("usbtmc.interface_capabilities.indicator_pulse", "INDICATOR_PULSE", 8, nil, 0x04),
    if_talk_only = ProtoField.bool("usbtmc.interface_capabilities.talk_only", "Talk-only", 8, nil, 0x02),
    if_listen_only = ProtoField.bool("usbtmc.interface_capabilities.listen_only", "Listen-only", 8, nil, 0x01),
    dev_caps = ProtoField.uint8("usbtmc.device_capabilities", "USBTMC device capabilities", base.HEX),
    dev_termchar = ProtoField.bool("usbtmc.device_capabilities.termchar", "TermChar", 8, nil, 0x01),
    bcd_usb488 = ProtoField.uint16("usbtmc.bcd_usb488", "bcdUSB488", base.HEX),
    usb488_if_caps = ProtoField.uint8("usbtmc.usb488_interface_capabilities", "USB488 interface capabilities", base.HEX),
    usb488_4882 = ProtoField.bool("usbtmc.usb488_interface_capabilities.usb4882", "USB488.2 interface", 8, nil, 0x04),
    usb488_ren = ProtoField.bool("usbtmc.usb488_interface_capabilities.ren_control", "REN_CONTROL, GO_TO_LOCAL, LOCAL_LOCKOUT", 8, nil, 0x02),
    usb488_trigger = ProtoField.bool("usbtmc.usb488_interface_capabilities.trigger", "TRIGGER", 8, nil, 0x01),
    usb488_dev_caps = ProtoField.uint8("usbtmc.usb488_device_capabilities", "USB488 device capabilities", base.HEX),
    usb488_scpi = ProtoField.bool("usbtmc.usb488_device_capabilities.scpi", "SCPI", 8, nil, 0x08),
    usb488_sr1 = ProtoField.bool("usbtmc.usb488_device_capabilities.sr1", "SR1", 8, nil, 0x04),
    usb488_rl1 = ProtoField.bool("usbtmc.usb488_device_capabilities.rl1", "RL1", 8, nil, 0x02),
    usb488_dt1 = ProtoField.bool("usbtmc.usb488_device_capabilities.dt1", "DT1", 8, nil, 0x01),
    status_byte = ProtoField.uint8("usbtmc.status_byte", "Status byte", base.HEX),
    notify1 = ProtoField.uint8("usbtmc.notify1", "bNotify1", base.HEX),
    notify2 = ProtoField.uint8("usbtmc.notify2", "bNotify2", base.HEX),
}
local field_list = {}
for _, field in pairs(f) do
    field_list[#field_list + 1] = field
end
usbtmc.fields = field_list

local ef_btag = ProtoExpert.new("usbtmc.btag.mismatch", "bTagInverse is not the complement of bTag",
    expert.group.MALFORMED, expert.severity.ERROR)
local ef_short = ProtoExpert.new("usbtmc.short", "Shorter than a USBTMC header",
    expert.group.MALFORMED, expert.severity.ERROR)
usbtmc.experts = { ef_btag, ef_short }

local usb_direction = Field.new("usb.endpoint_address.direction")
local usb_endpoint = Field.new("usb.endpoint_address")
local usb_device = Field.new("usb.device_address")
local usb_bus = Field.new("usb.bus_id")
local usb_urb_type = Field.new("usb.urb_type")
local usb_request_in = Field.new("usb.request_in")

-- State of the first pass, kept per frame for the passes after it: the
-- class request each control transfer carried, how much of a bulk message
-- each endpoint still owes, and what each bulk frame turned out to be.
local request_of_frame = {}
local remaining_of_endpoint = {}
local bulk_of_frame = {}

function usbtmc.init()
    request_of_frame = {}
    remaining_of_endpoint = {}
    bulk_of_frame = {}
end

local function field_value(extractor)
    local value = extractor()
    return value and value.value
end

local function endpoint_key(endpoint)
    return tostring(field_value(usb_bus)) .. "." .. tostring(field_value(usb_device)) .. "." .. tostring(endpoint)
end

local function has_bit(value, bit_value)
    return math.floor(value / bit_value) % 2 == 1
end

local function printable(tvb_range)
    local text = tvb_range:raw()
    return (text:gsub("[%c\\\128-\255]", function(c)
        if c == "\\" then return "\\\\" end
        if c == "\n" then return "\\n" end
        if c == "\r" then return "\\r" end
        return string.format("\\x%02X", c:byte())
    end))
end

local function add_payload(tree, tvb, offset, length, pinfo)
    if length <= 0 then
        return
    end
    local range = tvb(offset, length)
    tree:add(f.payload, range)
    local text = printable(tvb(offset, math.min(length, 64)))
    tree:add(f.payload_text, range, text)
    pinfo.cols.info:append(": " .. text .. (length > 64 and "..." or ""))
end

-- A bulk transfer that starts with a header: what it is, and how many bytes
-- of the message's payload are still to come in later transfers.
local function dissect_header(tvb, pinfo, tree, inbound)
    local length = tvb:len()
    local msgid = tvb(0, 1):uint()
    local btag = tvb(1, 1):uint()
    local names = inbound and msg_ids_in or msg_ids
    local name = names[msgid] or msg_ids[msgid] or ("MsgID " .. msgid)
    tree:add(inbound and f.msgid_in or f.msgid, tvb(0, 1))
    tree:add(f.btag, tvb(1, 1))
    local inverse = tree:add(f.btag_inverse, tvb(2, 1))
    if tvb(2, 1):uint() ~= 255 - btag then
        inverse:add_proto_expert_info(ef_btag)
    end
    tree:add(f.reserved, tvb(3, 1))
    pinfo.cols.info:set(name .. " bTag " .. btag)
    if msgid == 128 then  -- TRIGGER: the rest of the header is reserved
        tree:add(f.reserved, tvb(4, 8))
        return 0
    end
    local size = tvb(4, 4):le_uint()
    tree:add_le(f.transfer_size, tvb(4, 4))
    local attributes = tvb(8, 1):uint()
    local attributes_item = tree:add(f.attributes, tvb(8, 1))
    local carries_payload = (msgid == 1) or (inbound and (msgid == 2 or msgid == 127)) or msgid == 126
    if msgid == 2 and not inbound then
        attributes_item:add(f.termchar_enabled, tvb(8, 1))
        tree:add(f.termchar, tvb(9, 1))
        tree:add(f.reserved, tvb(10, 2))
        pinfo.cols.info:append(", up to " .. size .. " bytes" ..
            (has_bit(attributes, 2) and string.format(", TermChar 0x%02X", tvb(9, 1):uint()) or ""))
    elseif msgid == 1 or (inbound and msgid == 2) then
        attributes_item:add(f.eom, tvb(8, 1))
        if inbound then
            attributes_item:add(f.termchar_ended, tvb(8, 1))
        end
        tree:add(f.reserved, tvb(9, 3))
        pinfo.cols.info:append(", " .. size .. " bytes" .. (has_bit(attributes, 1) and ", EOM" or ""))
    else
        tree:add(f.reserved, tvb(9, 3))
        pinfo.cols.info:append(", " .. size .. " bytes")
    end
    if not carries_payload then
        if length > kHeaderBytes then
            tree:add(f.trailing, tvb(kHeaderBytes))
        end
        return 0
    end
    local here = math.min(size, length - kHeaderBytes)
    add_payload(tree, tvb, kHeaderBytes, here, pinfo)
    if here < size then
        return size - here
    end
    local padded = math.min(length, kHeaderBytes + math.ceil(size / kAlignment) * kAlignment)
    if padded > kHeaderBytes + size then
        tree:add(f.padding, tvb(kHeaderBytes + size, padded - kHeaderBytes - size))
    end
    if length > padded then
        tree:add(f.trailing, tvb(padded))
    end
    return 0
end

-- Whether the bytes can be a header rather than payload: after an abort the
-- device starts afresh, and a header's bTag and bTagInverse check each other.
local function looks_like_header(tvb)
    return tvb:len() >= kHeaderBytes and tvb(2, 1):uint() == 255 - tvb(1, 1):uint() and tvb(3, 1):uint() == 0
end

local function dissect_bulk(tvb, pinfo, tree)
    local length = tvb:len()
    if length == 0 then
        return 0
    end
    local inbound = field_value(usb_direction) == 1
    local key = endpoint_key(field_value(usb_endpoint))
    local info = bulk_of_frame[pinfo.number]
    if not pinfo.visited then
        local owed = remaining_of_endpoint[key] or 0
        info = { continued = owed > 0 and not looks_like_header(tvb), owed = owed }
        bulk_of_frame[pinfo.number] = info
    end
    if info == nil then
        return 0
    end
    pinfo.cols.protocol = "USBTMC"
    local subtree = tree:add(usbtmc, tvb())
    local remaining
    if info.continued then
        local here = math.min(info.owed, length)
        subtree:add(f.continuation, tvb(0, here))
        pinfo.cols.info:set("payload continued, " .. here .. " bytes")
        remaining = info.owed - here
        if remaining == 0 and length > here then
            subtree:add(f.padding, tvb(here))
        end
    elseif length < kHeaderBytes then
        subtree:add_proto_expert_info(ef_short)
        remaining = 0
    else
        remaining = dissect_header(tvb, pinfo, subtree, inbound)
    end
    if not pinfo.visited then
        remaining_of_endpoint[key] = remaining
    end
    return length
end

local function dissect_request(tvb, pinfo, tree)
    local request = tvb(0, 1):uint()
    if not pinfo.visited then
        request_of_frame[pinfo.number] = request
    end
    local subtree = tree:add(usbtmc, tvb())
    subtree:add(f.request, tvb(0, 1))
    local value = tvb(1, 2):le_uint()
    local index = tvb(3, 2):le_uint()
    local name = requests[request] or ("request " .. request)
    if request == 1 or request == 3 then
        subtree:add(f.request_btag, tvb(1, 1))
        subtree:add(f.request_endpoint, tvb(3, 1))
        pinfo.cols.info:set(string.format("%s bTag %d, endpoint 0x%02X", name, value % 256, index % 256))
        if request == 3 and not pinfo.visited then
            -- The rest of an aborted answer never comes.
            remaining_of_endpoint[endpoint_key(index % 256)] = 0
        end
    elseif request == 2 or request == 4 then
        subtree:add(f.request_endpoint, tvb(3, 1))
        pinfo.cols.info:set(string.format("%s, endpoint 0x%02X", name, index % 256))
    elseif request == 128 then
        subtree:add(f.request_btag, tvb(1, 1))
        subtree:add(f.request_interface, tvb(3, 1))
        pinfo.cols.info:set(string.format("%s bTag %d", name, value % 256))
    else
        subtree:add_le(f.request_value, tvb(1, 2))
        subtree:add(f.request_interface, tvb(3, 1))
        pinfo.cols.info:set(name)
    end
    subtree:add_le(f.request_length, tvb(5, 2))
    return tvb:len()
end

local function dissect_capabilities(tvb, tree)
    if tvb:len() < 16 then
        return
    end
    tree:add_le(f.bcd_usbtmc, tvb(2, 2))
    local caps = tree:add(f.if_caps, tvb(4, 1))
    caps:add(f.if_pulse, tvb(4, 1))
    caps:add(f.if_talk_only, tvb(4, 1))
    caps:add(f.if_listen_only, tvb(4, 1))
    tree:add(f.dev_caps, tvb(5, 1)):add(f.dev_termchar, tvb(5, 1))
    if tvb:len() < 16 + 4 then
        return
    end
    tree:add_le(f.bcd_usb488, tvb(12, 2))
    local usb488 = tree:add(f.usb488_if_caps, tvb(14, 1))
    usb488:add(f.usb488_4882, tvb(14, 1))
    usb488:add(f.usb488_ren, tvb(14, 1))
    usb488:add(f.usb488_trigger, tvb(14, 1))
    local device = tree:add(f.usb488_dev_caps, tvb(15, 1))
    device:add(f.usb488_scpi, tvb(15, 1))
    device:add(f.usb488_sr1, tvb(15, 1))
    device:add(f.usb488_rl1, tvb(15, 1))
    device:add(f.usb488_dt1, tvb(15, 1))
end

local function dissect_response(tvb, pinfo, tree)
    local request_frame = field_value(usb_request_in)
    local request = request_frame and request_of_frame[request_frame]
    if request == nil or tvb:len() == 0 then
        return 0
    end
    local subtree = tree:add(usbtmc, tvb())
    subtree:add(f.response_to, request):set_generated()
    local status = tvb(0, 1):uint()
    subtree:add(f.status, tvb(0, 1))
    local name = requests[request] or ("request " .. request)
    pinfo.cols.info:set(name .. " response: " .. (statuses[status] or string.format("status 0x%02X", status)))
    local length = tvb:len()
    if (request == 1 or request == 3) and length >= 2 then
        subtree:add(f.response_btag, tvb(1, 1))
        pinfo.cols.info:append(", bTag " .. tvb(1, 1):uint())
    elseif (request == 2 or request == 4) and length >= 8 then
        if request == 4 then
            subtree:add(f.abort_in_fifo, tvb(1, 1))
        end
        subtree:add_le(f.nbytes, tvb(4, 4))
        pinfo.cols.info:append(", " .. tvb(4, 4):le_uint() .. " bytes")
    elseif request == 6 and length >= 2 then
        subtree:add(f.clear_fifo, tvb(1, 1))
    elseif request == 7 then
        dissect_capabilities(tvb, subtree)
    elseif request == 128 and length >= 3 then
        subtree:add(f.response_btag, tvb(1, 1))
        subtree:add(f.status_byte, tvb(2, 1))
        pinfo.cols.info:append(string.format(", bTag %d, status byte 0x%02X", tvb(1, 1):uint(), tvb(2, 1):uint()))
    end
    return length
end

local function dissect_control(tvb, pinfo, tree)
    pinfo.cols.protocol = "USBTMC"
    if field_value(usb_urb_type) == 83 then  -- 'S': the setup stage
        if tvb:len() < 7 then
            return 0
        end
        return dissect_request(tvb, pinfo, tree)
    end
    return dissect_response(tvb, pinfo, tree)
end

-- USB488's interrupt-IN notifications: the answer to READ_STATUS_BYTE
-- (bit 7 and the request's bTag), or a service request (0x81).
local function dissect_interrupt(tvb, pinfo, tree)
    if tvb:len() < 2 then
        return 0
    end
    pinfo.cols.protocol = "USBTMC"
    local subtree = tree:add(usbtmc, tvb())
    subtree:add(f.notify1, tvb(0, 1))
    subtree:add(f.notify2, tvb(1, 1))
    local notify1 = tvb(0, 1):uint()
    if notify1 == 0x81 then
        pinfo.cols.info:set(string.format("SRQ, status byte 0x%02X", tvb(1, 1):uint()))
    elseif notify1 >= 0x80 then
        pinfo.cols.info:set(string.format("READ_STATUS_BYTE bTag %d, status byte 0x%02X", notify1 - 0x80,
            tvb(1, 1):uint()))
    end
    return tvb:len()
end

local bulk = Proto("usbtmc.bulk", "USBTMC bulk")
bulk.dissector = dissect_bulk
local control = Proto("usbtmc.control", "USBTMC control")
control.dissector = dissect_control
local interrupt = Proto("usbtmc.interrupt", "USBTMC interrupt")
interrupt.dissector = dissect_interrupt

DissectorTable.get("usb.bulk"):add(kInterfaceClass, bulk)
DissectorTable.get("usb.control"):add(kInterfaceClass, control)
DissectorTable.get("usb.interrupt"):add(kInterfaceClass, interrupt)
