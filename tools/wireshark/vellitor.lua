-- Vellitor protocol dissector for Wireshark and tshark.
--
--   tshark -X lua_script:tools/wireshark/vellitor.lua -r capture.pcap -V
--
-- or copy this file to ~/.local/lib/wireshark/plugins/. It decodes the
-- handshake, every server packet and the client's replies, on TCP port 7000
-- (preference vellitor.port) and, by the greeting, on any other port.
--
-- The client's replies carry no type: a KEEP_ALIVE, a keyboard report and a
-- mouse report are told apart only by the requests the server sent before
-- them. So the server's requests are queued per connection in frame order on
-- the first pass, and each client message takes the next one. State that a
-- later pass needs is stored per dissector call on the first pass and read
-- back when pinfo.visited is set.

local vellitor = Proto("vellitor", "Vellitor")

-- Packet types --------------------------------------------------------------

local PKT_REFRESH = 0x00
local PKT_FILL_SCREEN = 0x01
local PKT_LZ4_IMAGE = 0x02
local PKT_POINTS = 0x03
local PKT_FILL_RECTS = 0x04
local PKT_DRAW_RECTS = 0x05
local PKT_FILL_ELLIPSES = 0x06
local PKT_DRAW_ELLIPSES = 0x07
local PKT_AUDIO = 0x0A
local PKT_GET_KEYBOARD = 0x80
local PKT_GET_MOUSE = 0x81
local PKT_SET_WINDOW_SIZE = 0xC0
local PKT_SET_WINDOW_TITLE = 0xC1
local PKT_SET_WINDOW_POSITION = 0xC2

local KEEP_ALIVE = 0x01
local KEYBOARD_REPORT = 0x03
local MAX_KEYS = 253
local MOUSE_REPORT_LEN = 5
local HELLO_LEN = 7 -- "VS1" and [u16 width][u16 height]
local IMAGE_HEADER_LEN = 17
local MAX_BYTE_COUNT = 0x7FFFFFFF

-- The packet table, row for row the wire library's PACKETS (vellitor/protocol.h),
-- which the dissector test holds it to: name, fixed length (type byte
-- included), offset and width of the count field (width 0: none), bytes per
-- counted record, and the reply. The names, lengths and replies below are
-- read from it.
-- BEGIN PACKET TABLE
local packets = {
    [0x00] = { name = "PKT_REFRESH", fixed = 1, count_at = 0, count_width = 0, record = 0, reply = "KEEP_ALIVE" },
    [0x01] = { name = "PKT_FILL_SCREEN", fixed = 4, count_at = 0, count_width = 0, record = 0 },
    [0x02] = { name = "PKT_LZ4_IMAGE", fixed = 17, count_at = 1, count_width = 4, record = 1 },
    [0x03] = { name = "PKT_POINTS", fixed = 5, count_at = 1, count_width = 1, record = 4 },
    [0x04] = { name = "PKT_FILL_RECTS", fixed = 2, count_at = 1, count_width = 1, record = 11 },
    [0x05] = { name = "PKT_DRAW_RECTS", fixed = 2, count_at = 1, count_width = 1, record = 11 },
    [0x06] = { name = "PKT_FILL_ELLIPSES", fixed = 2, count_at = 1, count_width = 1, record = 11 },
    [0x07] = { name = "PKT_DRAW_ELLIPSES", fixed = 2, count_at = 1, count_width = 1, record = 11 },
    [0x0A] = { name = "PKT_AUDIO", fixed = 5, count_at = 1, count_width = 4, record = 1 },
    [0x80] = { name = "PKT_GET_KEYBOARD", fixed = 1, count_at = 0, count_width = 0, record = 0, reply = "keyboard report" },
    [0x81] = { name = "PKT_GET_MOUSE", fixed = 1, count_at = 0, count_width = 0, record = 0, reply = "mouse report" },
    [0xC0] = { name = "PKT_SET_WINDOW_SIZE", fixed = 5, count_at = 0, count_width = 0, record = 0 },
    [0xC1] = { name = "PKT_SET_WINDOW_TITLE", fixed = 2, count_at = 1, count_width = 1, record = 1 },
    [0xC2] = { name = "PKT_SET_WINDOW_POSITION", fixed = 5, count_at = 0, count_width = 0, record = 0 },
}
-- END PACKET TABLE

local packet_names, reply_names = {}, {}
-- Header length of the packets whose bodies may be too large to reassemble:
-- those with a 32-bit byte count.
local big_header = {}
for t, p in pairs(packets) do
    packet_names[t] = p.name
    reply_names[t] = p.reply
    if p.count_width == 4 then big_header[t] = p.fixed end
end

-- Key codes, named as SDL names the keys. KEY_NONE (0x00) is a held key
-- without a code of its own; everything absent here never occurs.
local key_names = {
    [0x08] = "Backspace", [0x09] = "Tab", [0x0D] = "Return", [0x1B] = "Escape", [0x20] = "Space",
    [0x27] = "'", [0x2C] = ",", [0x2D] = "-", [0x2E] = ".", [0x2F] = "/",
    [0x3B] = ";", [0x3D] = "=", [0x5B] = "[", [0x5C] = "\\", [0x5D] = "]", [0x60] = "`",
}
for d = 0, 9 do key_names[0x30 + d] = tostring(d) end
for l = 0, 25 do key_names[0x61 + l] = string.char(0x41 + l) end
do
    local high = {
        "Up", "Down", "Left", "Right", "Left Ctrl", "Left Shift", "Left Alt", "Left GUI",
        "Right Ctrl", "Right Shift", "Right Alt", "Right GUI", "CapsLock",
        "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
        "Keypad 1", "Keypad 2", "Keypad 3", "Keypad 4", "Keypad 5", "Keypad 6", "Keypad 7",
        "Keypad 8", "Keypad 9", "Keypad 0", "Keypad .", "Keypad /", "Keypad *", "Keypad -",
        "Keypad +", "Keypad Enter", "Insert", "Home", "PageUp", "Delete", "End", "PageDown",
    }
    for i, name in ipairs(high) do key_names[0x7F + i] = name end
end
local key_values = { [0x00] = "(no code)" }
for k, v in pairs(key_names) do key_values[k] = v end

-- Fields --------------------------------------------------------------------

local f = {
    greeting = ProtoField.string("vellitor.greeting", "Greeting"),
    answer = ProtoField.string("vellitor.answer", "Answer"),
    window_width = ProtoField.uint16("vellitor.window.width", "Window width", base.DEC),
    window_height = ProtoField.uint16("vellitor.window.height", "Window height", base.DEC),
    window_x = ProtoField.uint16("vellitor.window.x", "Window x", base.DEC),
    window_y = ProtoField.uint16("vellitor.window.y", "Window y", base.DEC),

    type = ProtoField.uint8("vellitor.type", "Packet type", base.HEX, packet_names),
    length = ProtoField.uint32("vellitor.length", "Packet length", base.DEC),
    color = ProtoField.uint24("vellitor.color", "Colour", base.HEX),
    red = ProtoField.uint8("vellitor.color.red", "Red", base.DEC),
    green = ProtoField.uint8("vellitor.color.green", "Green", base.DEC),
    blue = ProtoField.uint8("vellitor.color.blue", "Blue", base.DEC),
    count = ProtoField.uint8("vellitor.count", "Count", base.DEC),
    point = ProtoField.none("vellitor.point", "Point"),
    shape = ProtoField.none("vellitor.shape", "Shape"),
    x = ProtoField.int16("vellitor.x", "X", base.DEC),
    y = ProtoField.int16("vellitor.y", "Y", base.DEC),
    w = ProtoField.uint16("vellitor.w", "W", base.DEC),
    h = ProtoField.uint16("vellitor.h", "H", base.DEC),

    csize = ProtoField.uint32("vellitor.image.csize", "Compressed size", base.DEC),
    dsize = ProtoField.uint32("vellitor.image.dsize", "Decompressed size", base.DEC),
    image_width = ProtoField.int16("vellitor.image.width", "Width", base.DEC),
    image_height = ProtoField.int16("vellitor.image.height", "Height", base.DEC),
    block = ProtoField.bytes("vellitor.image.block", "LZ4 block"),
    decoded = ProtoField.uint32("vellitor.image.decoded", "Decoded size", base.DEC),
    pixels = ProtoField.bytes("vellitor.image.pixels", "RGBA pixels"),

    audio_length = ProtoField.uint32("vellitor.audio.length", "Length", base.DEC),
    samples = ProtoField.bytes("vellitor.audio.samples", "Samples"),

    title_length = ProtoField.uint8("vellitor.title.length", "Title length", base.DEC),
    title = ProtoField.string("vellitor.title", "Title", base.UNICODE),

    reply = ProtoField.string("vellitor.reply", "Reply"),
    keep_alive = ProtoField.uint8("vellitor.keep_alive", "KEEP_ALIVE", base.HEX),
    kind = ProtoField.uint8("vellitor.keyboard.kind", "Kind", base.HEX),
    keys = ProtoField.uint8("vellitor.keyboard.count", "Keys held", base.DEC),
    key = ProtoField.uint8("vellitor.key", "Key", base.HEX, key_values),
    key_name = ProtoField.string("vellitor.key.name", "Key name"),
    mouse_x = ProtoField.uint16("vellitor.mouse.x", "X (u16)", base.DEC),
    mouse_y = ProtoField.uint16("vellitor.mouse.y", "Y (u16)", base.DEC),
    mouse_sx = ProtoField.int16("vellitor.mouse.sx", "X", base.DEC),
    mouse_sy = ProtoField.int16("vellitor.mouse.sy", "Y", base.DEC),
    buttons = ProtoField.uint8("vellitor.mouse.buttons", "Buttons", base.HEX),
    left = ProtoField.bool("vellitor.mouse.left", "Left", 8, nil, 0x01),
    middle = ProtoField.bool("vellitor.mouse.middle", "Middle", 8, nil, 0x02),
    right = ProtoField.bool("vellitor.mouse.right", "Right", 8, nil, 0x04),
    x1 = ProtoField.bool("vellitor.mouse.x1", "X1", 8, nil, 0x08),
    x2 = ProtoField.bool("vellitor.mouse.x2", "X2", 8, nil, 0x10),
    extra = ProtoField.uint8("vellitor.mouse.extra", "Buttons 6 to 8", base.HEX, nil, 0xE0),

    request_in = ProtoField.framenum("vellitor.request_in", "Request in", base.NONE, frametype.REQUEST),
    reply_in = ProtoField.framenum("vellitor.reply_in", "Reply in", base.NONE, frametype.RESPONSE),
    continuation = ProtoField.bytes("vellitor.continuation", "Continuation"),
    unasked = ProtoField.bytes("vellitor.unasked", "Bytes nobody asked for"),
    undecoded = ProtoField.bytes("vellitor.undecoded", "Not decoded"),
    cut_short = ProtoField.string("vellitor.cut_short", "Connection closed inside"),
}
vellitor.fields = f

local MALFORMED, PROTOCOL = expert.group.MALFORMED, expert.group.PROTOCOL
local ERROR, WARN, NOTE = expert.severity.ERROR, expert.severity.WARN, expert.severity.NOTE
local ex = {
    unknown_type = ProtoExpert.new("vellitor.expert.unknown_type", "Unknown packet type", MALFORMED, WARN),
    bad_answer = ProtoExpert.new("vellitor.expert.bad_answer", "Handshake answer is not VS1", MALFORMED, ERROR),
    bad_image = ProtoExpert.new("vellitor.expert.bad_image", "Image the client cannot draw", MALFORMED, WARN),
    bad_block = ProtoExpert.new("vellitor.expert.bad_block", "LZ4 block the client cannot decode", MALFORMED, WARN),
    too_big = ProtoExpert.new("vellitor.expert.too_big", "Byte count of 2^31 or more", MALFORMED, WARN),
    radius = ProtoExpert.new("vellitor.expert.radius", "Ellipse radius of 32768 or more", PROTOCOL, WARN),
    empty_rect = ProtoExpert.new("vellitor.expert.empty_rect", "Rectangle of width or height 0", PROTOCOL, NOTE),
    zero_size = ProtoExpert.new("vellitor.expert.zero_size", "Window size of 0", PROTOCOL, WARN),
    title_zero = ProtoExpert.new("vellitor.expert.title_zero", "Title holds a zero byte", PROTOCOL, NOTE),
    bad_keep_alive = ProtoExpert.new("vellitor.expert.bad_keep_alive", "Reply to PKT_REFRESH is not KEEP_ALIVE",
        MALFORMED, ERROR),
    bad_keyboard = ProtoExpert.new("vellitor.expert.bad_keyboard", "Malformed keyboard report", MALFORMED, ERROR),
    unasked = ProtoExpert.new("vellitor.expert.unasked", "Client bytes nobody asked for", PROTOCOL, ERROR),
    lost = ProtoExpert.new("vellitor.expert.lost", "Stream out of step", PROTOCOL, WARN),
    cut_short = ProtoExpert.new("vellitor.expert.cut_short", "Connection closed inside a message",
        MALFORMED, ERROR),
    not_reassembled = ProtoExpert.new("vellitor.expert.not_reassembled", "Body too large to reassemble",
        PROTOCOL, NOTE),
}
vellitor.experts = { ex.unknown_type, ex.bad_answer, ex.bad_image, ex.bad_block, ex.too_big, ex.radius,
    ex.empty_rect, ex.zero_size, ex.title_zero, ex.bad_keep_alive, ex.bad_keyboard, ex.unasked, ex.lost,
    ex.cut_short, ex.not_reassembled }

-- Preferences ---------------------------------------------------------------

local DEFAULT_PORT = 7000
vellitor.prefs.port = Pref.uint("TCP port", DEFAULT_PORT, "TCP port of Vellitor game servers")
vellitor.prefs.reassembly_limit = Pref.uint("Reassembly limit", 16 * 1024 * 1024,
    "Images and audio chunks longer than this many bytes are not reassembled; their header is decoded " ..
    "and the rest of the body skipped")
vellitor.prefs.decompress = Pref.bool("Decompress images", true,
    "Decode each LZ4 block, check it as the client would and show the pixels")
vellitor.prefs.decompress_limit = Pref.uint("Decompression limit", 8 * 1024 * 1024,
    "Images whose decompressed size exceeds this many bytes are not decompressed")

local registered_port = nil
local function register_port()
    local tcp_port = DissectorTable.get("tcp.port")
    if registered_port then tcp_port:remove(registered_port, vellitor) end
    registered_port = vellitor.prefs.port
    tcp_port:add(registered_port, vellitor)
end

function vellitor.prefs_changed()
    if registered_port ~= vellitor.prefs.port then register_port() end
end

-- Connection state ----------------------------------------------------------

-- Field extractors see only what a protocol tree holds, and tshark's first
-- pass may build none: the dissector proper uses none of them. Only the
-- postdissector reads TCP's flags, when they are there.
local tcp_seq = Field.new("tcp.seq")
local tcp_len = Field.new("tcp.len")
local tcp_fin = Field.new("tcp.flags.fin")
local tcp_rst = Field.new("tcp.flags.reset")

local SERVER, CLIENT = 1, 2

local conns       -- "endpoint endpoint" -> connection
local calls       -- "frame:offset:length" of a dissector call -> its direction's state when it began
local requests_at -- "call key:offset" of a request -> its queue entry
local closings    -- frame -> {name, have, need} for a FIN or RST inside a message, or false
local heur_seen   -- "from>to" -> true once the heuristic saw a payload that way
local heur_taken  -- frame -> true where the heuristic took the connection

local function reset()
    conns, calls, requests_at, closings, heur_seen, heur_taken = {}, {}, {}, {}, {}, {}
end
vellitor.init = reset
reset()

local function endpoint(addr, port) return tostring(addr) .. ":" .. tostring(port) end

local function connection_key(pinfo)
    local a, b = endpoint(pinfo.src, pinfo.src_port), endpoint(pinfo.dst, pinfo.dst_port)
    if a > b then a, b = b, a end
    return a .. " " .. b
end

-- The connection of this frame, made on its first payload. The server is
-- told by the handshake where it is captured, by the port otherwise.
-- offset counts the bytes of each direction dissected so far.
local function connection(tvb, pinfo)
    local id = connection_key(pinfo)
    local c = conns[id]
    if c then return c end
    c = {
        [SERVER] = { phase = "start", skip = 0, offset = 0 },
        [CLIENT] = { phase = "start", skip = 0, offset = 0, next_reply = 1 },
        requests = {},
    }
    local head = tvb:len() >= 3 and tvb:raw(0, 3) or ""
    local src, dst = endpoint(pinfo.src, pinfo.src_port), endpoint(pinfo.dst, pinfo.dst_port)
    if head == "VS1" then
        c.server = src
    elseif head == "VC1" then
        c.server = dst
    elseif pinfo.src_port == vellitor.prefs.port and pinfo.dst_port ~= vellitor.prefs.port then
        c.server = src
    else
        c.server = dst
    end
    conns[id] = c
    return c
end

local function copy(t)
    local r = {}
    for k, v in pairs(t) do r[k] = v end
    return r
end

-- Helpers -------------------------------------------------------------------

local function hex_color(tvb, off)
    return string.format("#%02x%02x%02x", tvb(off, 1):uint(), tvb(off + 1, 1):uint(), tvb(off + 2, 1):uint())
end

local function add_color(tree, tvb, off)
    local item = tree:add(f.color, tvb(off, 3))
    item:add(f.red, tvb(off, 1))
    item:add(f.green, tvb(off + 1, 1))
    item:add(f.blue, tvb(off + 2, 1))
    return hex_color(tvb, off)
end

-- Length of the server packet at off, type byte included, from its header as
-- the client reads it; or nil when the header itself is not all here.
local function packet_length(tvb, off, avail)
    local p = packets[tvb(off, 1):uint()]
    if not p then return 1 end -- a type without a packet: the client reads the next byte as a type
    if p.count_width == 0 then return p.fixed end
    -- A byte count is read with the whole header, a count of records alone.
    if avail < (p.count_width == 4 and p.fixed or p.count_at + p.count_width) then return nil end
    local count = p.count_width == 4 and tvb(off + p.count_at, 4):le_uint() or tvb(off + p.count_at, 1):uint()
    return p.fixed + p.record * count
end

-- Decodes one raw LZ4 block into at most limit bytes, and fails where
-- liblz4's LZ4_decompress_safe fails, which the client decodes with. Beyond
-- the block format liblz4 holds to the format's rules for a block's end
-- (literals within 12 bytes of the output's end or 8 of the input's end the
-- block; no match within the last 5 bytes), but skips them on its shortcut
-- for short sequences (up to 14 literals, then a match of up to 18 bytes at
-- an offset of 8 or more) while 16 input and 32 output bytes are left; its
-- fast path for large outputs judges as the rest. Returns the decoded string,
-- or nil and why it fails.
local function lz4_decode(block, limit)
    local n, byte = #block, string.byte
    local out, op, ip = {}, 0, 0 -- ip counts from 0, as liblz4's pointers
    local function at(i) return byte(block, i + 1) or 0 end
    -- A length's extra bytes, which may not run past ilimit.
    local function extra(length, ilimit, initial_check)
        if initial_check and ip >= ilimit then return nil end
        repeat
            local s = at(ip)
            ip = ip + 1
            length = length + s
            if ip > ilimit then return nil end
        until s ~= 255
        return length
    end
    local function literals(len)
        for i = 0, len - 1 do out[op + 1 + i] = at(ip + i) end
        ip, op = ip + len, op + len
    end
    local function offset()
        ip = ip + 2
        return at(ip - 2) + 256 * at(ip - 1)
    end
    local function match(len, dist) -- an offset of 0 copies zeros, as liblz4
        for i = 1, len do out[op + i] = out[op + i - dist] or 0 end
        op = op + len
    end
    local CUT = "is cut short"

    while true do
        if ip >= n then return nil, CUT end
        local token = at(ip)
        ip = ip + 1
        local length, mlen, dist = math.floor(token / 16), token % 16, nil
        local quick = false -- the shortcut, which checks nothing more
        if length ~= 15 and ip < n - 16 and op <= limit - 32 then
            literals(length)
            dist = offset()
            quick = mlen ~= 15 and dist >= 8 and dist <= op
        else
            if length == 15 then
                length = extra(length, n - 15, true)
                if not length then return nil, CUT end
            end
            if op + length > limit - 12 or ip + length > n - 8 then
                if ip + length ~= n then return nil, "does not end with its last literals" end
                if op + length > limit then return nil, "decodes to more than the decompressed size" end
                literals(length)
                break
            end
            literals(length)
            dist = offset()
        end
        if not quick then
            if mlen == 15 then
                mlen = extra(mlen, n - 4, false)
                if not mlen then return nil, CUT end
            end
            if dist > op then return nil, "refers to bytes before its start" end
            if op + mlen + 4 > limit then return nil, "decodes to more than the decompressed size" end
            if op + mlen + 4 > limit - 5 then return nil, "has a match within the last 5 bytes" end
        end
        match(mlen + 4, dist)
    end
    if op == 0 then return nil, "decodes to no bytes" end
    local parts = {}
    for i = 1, op, 4096 do parts[#parts + 1] = string.char(table.unpack(out, i, math.min(i + 4095, op))) end
    return table.concat(parts)
end

-- Server packets ------------------------------------------------------------

local function dissect_image(pt, tvb, off, len, whole)
    local csize, dsize = tvb(off + 1, 4):le_uint(), tvb(off + 5, 4):le_uint()
    pt:add_le(f.csize, tvb(off + 1, 4))
    pt:add_le(f.dsize, tvb(off + 5, 4))
    pt:add_le(f.x, tvb(off + 9, 2))
    pt:add_le(f.y, tvb(off + 11, 2))
    pt:add_le(f.image_width, tvb(off + 13, 2))
    pt:add_le(f.image_height, tvb(off + 15, 2))
    local w, h = tvb(off + 13, 2):le_int(), tvb(off + 15, 2):le_int()
    local x, y = tvb(off + 9, 2):le_int(), tvb(off + 11, 2):le_int()
    local text = string.format("%dx%d at (%d, %d), %d bytes", w, h, x, y, csize)
    local body = math.min(len, tvb:len() - off) - IMAGE_HEADER_LEN
    if body > 0 then pt:add(f.block, tvb(off + IMAGE_HEADER_LEN, body)) end

    local drawable = true
    if csize > MAX_BYTE_COUNT or dsize > MAX_BYTE_COUNT then
        pt:add_proto_expert_info(ex.too_big, "Image byte count of 2^31 or more: the client skips the block")
        drawable = false
    end
    if w <= 0 or h <= 0 then
        pt:add_proto_expert_info(ex.bad_image,
            string.format("Image of %d x %d pixels: the client reads it and draws nothing", w, h))
        drawable = false
    elseif dsize == 0 then
        pt:add_proto_expert_info(ex.bad_image, "Decompressed size 0: the client reads it and draws nothing")
        drawable = false
    elseif csize == 0 then
        pt:add_proto_expert_info(ex.bad_block, "Compressed size 0: the client logs LZ4 Decompression Failed!")
        drawable = false
    end
    if drawable and whole and vellitor.prefs.decompress and dsize <= vellitor.prefs.decompress_limit then
        local pixels, why = lz4_decode(tvb:raw(off + IMAGE_HEADER_LEN, csize), dsize)
        if not pixels then
            pt:add_proto_expert_info(ex.bad_block, "LZ4 block " .. why .. ": the client logs LZ4 Decompression Failed!")
        else
            local item = pt:add(f.decoded, tvb(off + IMAGE_HEADER_LEN, csize), #pixels)
            item:set_generated()
            if #pixels < w * h * 4 then
                item:add_proto_expert_info(ex.bad_image, string.format(
                    "Block decodes to %d bytes, fewer than %d x %d x 4: the client draws nothing", #pixels, w, h))
            end
            local decoded = ByteArray.new(pixels, true):tvb("Decoded image")
            pt:add(f.pixels, decoded())
        end
    end
    return text
end

local function dissect_shapes(pt, tvb, off, t)
    local count = tvb(off + 1, 1):uint()
    pt:add(f.count, tvb(off + 1, 1))
    local ellipse = t == PKT_FILL_ELLIPSES or t == PKT_DRAW_ELLIPSES
    for i = 0, count - 1 do
        local r = off + 2 + 11 * i
        local x, y = tvb(r, 2):le_int(), tvb(r + 2, 2):le_int()
        local w, h = tvb(r + 4, 2):le_uint(), tvb(r + 6, 2):le_uint()
        local st = pt:add(f.shape, tvb(r, 11))
        st:add_le(f.x, tvb(r, 2))
        st:add_le(f.y, tvb(r + 2, 2))
        st:add_le(f.w, tvb(r + 4, 2))
        st:add_le(f.h, tvb(r + 6, 2))
        local color = add_color(st, tvb, r + 8)
        if ellipse then
            st:set_text(string.format("Ellipse %d: centre (%d, %d), radii %d, %d, %s", i, x, y, w, h, color))
            if w >= 32768 or h >= 32768 then
                st:add_proto_expert_info(ex.radius, "Ellipse radius of 32768 or more: the client draws nothing for it")
            end
        else
            st:set_text(string.format("Rectangle %d: (%d, %d), %d x %d, %s", i, x, y, w, h, color))
            if w == 0 or h == 0 then
                st:add_proto_expert_info(ex.empty_rect, "Rectangle of width or height 0: drawing depends on the renderer")
            end
        end
    end
    return tostring(count)
end

-- Decodes the whole server packet of len bytes at off (only the header and
-- what is here when the body is skipped, whole == false). Returns the text
-- for the Info column.
local function dissect_packet(tree, tvb, pinfo, off, len, whole, ctx)
    local t = tvb(off, 1):uint()
    local name = packet_names[t]
    local here = math.min(len, tvb:len() - off)
    local pt = tree:add(vellitor, tvb(off, here))
    pt:add(f.type, tvb(off, 1))
    local length_item = pt:add(f.length, tvb(off, here), len)
    length_item:set_generated()
    local detail

    if not name then
        name = string.format("Unknown 0x%02x", t)
        pt:add_proto_expert_info(ex.unknown_type, string.format(
            "Unknown packet type: 0x%02x; the client logs it and reads the next byte as a new type", t))
    elseif t == PKT_REFRESH or t == PKT_GET_KEYBOARD or t == PKT_GET_MOUSE then
        local key = ctx.key .. ":" .. off
        local entry = requests_at[key]
        if not pinfo.visited then
            entry = { type = t, frame = pinfo.number }
            local q = ctx.conn.requests
            q[#q + 1] = entry
            requests_at[key] = entry
        end
        if entry and entry.reply_frame then
            pt:add(f.reply_in, entry.reply_frame):set_generated()
        end
    elseif t == PKT_FILL_SCREEN then
        detail = add_color(pt, tvb, off + 1)
    elseif t == PKT_POINTS then
        local count = tvb(off + 1, 1):uint()
        pt:add(f.count, tvb(off + 1, 1))
        detail = count .. " " .. add_color(pt, tvb, off + 2)
        for i = 0, count - 1 do
            local p = off + 5 + 4 * i
            local item = pt:add(f.point, tvb(p, 4))
            item:add_le(f.x, tvb(p, 2))
            item:add_le(f.y, tvb(p + 2, 2))
            item:set_text(string.format("Point %d: (%d, %d)", i, tvb(p, 2):le_int(), tvb(p + 2, 2):le_int()))
        end
    elseif t >= PKT_FILL_RECTS and t <= PKT_DRAW_ELLIPSES then
        detail = dissect_shapes(pt, tvb, off, t)
    elseif t == PKT_LZ4_IMAGE then
        detail = dissect_image(pt, tvb, off, len, whole)
    elseif t == PKT_AUDIO then
        local n = tvb(off + 1, 4):le_uint()
        pt:add_le(f.audio_length, tvb(off + 1, 4))
        if here > 5 then pt:add(f.samples, tvb(off + 5, here - 5)) end
        if n > MAX_BYTE_COUNT then
            pt:add_proto_expert_info(ex.too_big, "Audio length of 2^31 or more: the client skips the samples")
        end
        detail = n .. " bytes"
    elseif t == PKT_SET_WINDOW_SIZE or t == PKT_SET_WINDOW_POSITION then
        local a, b = tvb(off + 1, 2):le_uint(), tvb(off + 3, 2):le_uint()
        if t == PKT_SET_WINDOW_SIZE then
            pt:add_le(f.window_width, tvb(off + 1, 2))
            pt:add_le(f.window_height, tvb(off + 3, 2))
            if a == 0 or b == 0 then
                pt:add_proto_expert_info(ex.zero_size, "Window size of 0: the client keeps its size")
            end
            detail = a .. "x" .. b
        else
            pt:add_le(f.window_x, tvb(off + 1, 2))
            pt:add_le(f.window_y, tvb(off + 3, 2))
            detail = "(" .. a .. ", " .. b .. ")"
        end
    elseif t == PKT_SET_WINDOW_TITLE then
        local n = tvb(off + 1, 1):uint()
        pt:add(f.title_length, tvb(off + 1, 1))
        local title = ""
        if n > 0 then
            local range = tvb(off + 2, n)
            title = range:string(ENC_UTF_8)
            pt:add(f.title, range, title)
            if range:raw():find("\0", 1, true) then
                pt:add_proto_expert_info(ex.title_zero, "Title holds a zero byte: the client cuts it there")
            end
        else
            pt:add(f.title, tvb(off + 1, 1), ""):set_generated()
        end
        detail = '"' .. title .. '"'
    end

    local summary = detail and (name .. " " .. detail) or name
    pt:set_text("Vellitor, " .. summary)
    return summary, pt
end

-- Client replies ------------------------------------------------------------

-- Decodes the reply at off to the request entry; returns its length, or nil
-- and the bytes still needed (or DESEGMENT_ONE_MORE_SEGMENT).
local function reply_length(tvb, off, avail, t)
    if t == PKT_REFRESH then return 1 end
    if t == PKT_GET_MOUSE then
        if avail < MOUSE_REPORT_LEN then return nil, MOUSE_REPORT_LEN - avail end
        return MOUSE_REPORT_LEN
    end
    -- A keyboard report: a wrong kind byte shows at once, without waiting for more.
    if tvb(off, 1):uint() ~= KEYBOARD_REPORT then return 1 end
    if avail < 2 then return nil, 2 - avail end
    local len = 2 + tvb(off + 1, 1):uint()
    if avail < len then return nil, len - avail end
    return len
end

local BUTTONS = { "Left", "Middle", "Right", "X1", "X2", "Button 6", "Button 7", "Button 8" }

-- Returns the Info text, and false when the reply leaves the client's stream
-- out of step.
local function dissect_reply(tree, tvb, off, len, entry)
    local t = entry.type
    local pt = tree:add(vellitor, tvb(off, len))
    pt:add(f.reply, tvb(off, len), reply_names[t])
    pt:add(f.request_in, entry.frame):set_generated()

    if t == PKT_REFRESH then
        local v = tvb(off, 1):uint()
        pt:add(f.keep_alive, tvb(off, 1))
        if v ~= KEEP_ALIVE then
            pt:add_proto_expert_info(ex.bad_keep_alive,
                string.format("Reply to PKT_REFRESH is 0x%02x, not KEEP_ALIVE (0x01)", v))
        end
        pt:set_text("Vellitor, KEEP_ALIVE")
        return "KEEP_ALIVE", true
    end

    if t == PKT_GET_MOUSE then
        local x, y, b = tvb(off, 2):le_uint(), tvb(off + 2, 2):le_uint(), tvb(off + 4, 1):uint()
        local sx, sy = tvb(off, 2):le_int(), tvb(off + 2, 2):le_int()
        pt:add_le(f.mouse_sx, tvb(off, 2))
        pt:add_le(f.mouse_x, tvb(off, 2))
        pt:add_le(f.mouse_sy, tvb(off + 2, 2))
        pt:add_le(f.mouse_y, tvb(off + 2, 2))
        local bt = pt:add(f.buttons, tvb(off + 4, 1))
        for _, field in ipairs({ f.left, f.middle, f.right, f.x1, f.x2, f.extra }) do
            bt:add(field, tvb(off + 4, 1))
        end
        local held = {}
        for i = 1, 8 do
            if b % 2 == 1 then held[#held + 1] = BUTTONS[i] end
            b = math.floor(b / 2)
        end
        local summary = string.format("mouse report (%d, %d)", sx, sy)
        if #held > 0 then summary = summary .. " " .. table.concat(held, "+") end
        pt:set_text("Vellitor, " .. summary)
        return summary, true
    end

    -- Keyboard report.
    local kind = tvb(off, 1):uint()
    pt:add(f.kind, tvb(off, 1))
    if kind ~= KEYBOARD_REPORT then
        pt:add_proto_expert_info(ex.bad_keyboard, string.format(
            "Keyboard report with kind 0x%02x, not 0x03: the rest of the client's bytes cannot be framed", kind))
        pt:set_text("Vellitor, malformed keyboard report")
        return "malformed keyboard report", false
    end
    local count = tvb(off + 1, 1):uint()
    pt:add(f.keys, tvb(off + 1, 1))
    if count > MAX_KEYS then
        pt:add_proto_expert_info(ex.bad_keyboard,
            string.format("Keyboard report with %d keys; at most %d occur", count, MAX_KEYS))
    end
    local seen, names = {}, {}
    for i = 0, count - 1 do
        local code = tvb(off + 2 + i, 1):uint()
        local item = pt:add(f.key, tvb(off + 2 + i, 1))
        local name = key_names[code]
        if name then
            item:add(f.key_name, tvb(off + 2 + i, 1), name):set_generated()
            names[#names + 1] = name
            if seen[code] then
                item:add_proto_expert_info(ex.bad_keyboard, string.format("Key code 0x%02x reported twice", code))
            end
            seen[code] = true
        elseif code == 0 then
            names[#names + 1] = "(no code)"
        else
            item:add_proto_expert_info(ex.bad_keyboard,
                string.format("Key code 0x%02x is outside the key-code space", code))
            names[#names + 1] = string.format("0x%02x", code)
        end
    end
    local summary = "keyboard report"
    if #names > 8 then
        summary = string.format("%s %s+... (%d keys)", summary, table.concat(names, "+", 1, 8), #names)
    elseif #names > 0 then
        summary = summary .. " " .. table.concat(names, "+")
    end
    pt:set_text("Vellitor, " .. summary)
    return summary, true
end

-- The dissector -------------------------------------------------------------

-- Asks TCP for more bytes, and remembers on the first pass what is pending
-- so that a connection closed inside it can be flagged. Returns the bytes
-- dissected.
local function need_more(tvb, pinfo, tree, ctx, st, off, more, name, total)
    if pinfo.can_desegment == 0 then
        -- Without TCP's reassembly nothing after a split message can be framed.
        local pt = tree:add(vellitor, tvb(off), "Vellitor, " .. name .. " split across segments")
        pt:add(f.undecoded, tvb(off))
        pt:add_proto_expert_info(ex.lost, name .. " is split across segments and TCP reassembly is off " ..
            "(tcp.desegment_tcp_streams): nothing after it in this direction is decoded")
        st.lost = true
        return tvb:len()
    end
    pinfo.desegment_offset = off
    pinfo.desegment_len = more
    if not pinfo.visited then
        ctx.dir.pending = { name = name, start = ctx.start + off, need = total }
    end
    return off
end

local function not_decoded(tvb, tree, off)
    local pt = tree:add(vellitor, tvb(off), "Vellitor, not decoded")
    pt:add(f.undecoded, tvb(off))
    pt:add_proto_expert_info(ex.lost, "This direction of the connection is out of step; these bytes are not decoded")
end

-- Returns the number of bytes it dissected: up to a message it asked TCP
-- to complete, or all of them.
local function dissect_server(tvb, pinfo, tree, ctx, st, info)
    local n = tvb:len()
    local off = 0
    while off < n do
        local avail = n - off
        if st.lost then
            not_decoded(tvb, tree, off)
            info[#info + 1] = "not decoded"
            off = n
        elseif st.skip > 0 then
            local take = math.min(st.skip, avail)
            local item = tree:add(vellitor, tvb(off, take), "Vellitor, continuation of " .. st.skip_name)
            item:add(f.continuation, tvb(off, take))
            st.skip = st.skip - take
            info[#info + 1] = st.skip_name .. " (continued)"
            off = off + take
        elseif st.phase == "start" then
            local head = tvb:raw(off, math.min(avail, 3))
            if head == ("VS1"):sub(1, #head) then
                if avail < HELLO_LEN then
                    return need_more(tvb, pinfo, tree, ctx, st, off, HELLO_LEN - avail, "handshake answer", HELLO_LEN)
                end
                local w, h = tvb(off + 3, 2):le_uint(), tvb(off + 5, 2):le_uint()
                local pt = tree:add(vellitor, tvb(off, HELLO_LEN),
                    string.format("Vellitor, handshake answer, window %dx%d", w, h))
                pt:add(f.answer, tvb(off, 3))
                pt:add_le(f.window_width, tvb(off + 3, 2))
                pt:add_le(f.window_height, tvb(off + 5, 2))
                if w == 0 or h == 0 then
                    pt:add_proto_expert_info(ex.zero_size, "Window size of 0: the client makes that side 1 pixel")
                end
                info[#info + 1] = string.format("VS1 %dx%d", w, h)
                off = off + HELLO_LEN
            elseif ctx.conn.greeted then
                local take = math.min(avail, 3)
                local pt = tree:add(vellitor, tvb(off, take), "Vellitor, wrong handshake answer")
                pt:add(f.answer, tvb(off, take))
                pt:add_proto_expert_info(ex.bad_answer, "Handshake answer is not VS1: the client gives up")
                info[#info + 1] = "wrong handshake answer"
                off = off + take
            end
            st.phase = "packets"
        else
            local len = packet_length(tvb, off, avail)
            local t = tvb(off, 1):uint()
            local name = packet_names[t] or "packet"
            if not len then
                return need_more(tvb, pinfo, tree, ctx, st, off, DESEGMENT_ONE_MORE_SEGMENT, name, big_header[t] or 2)
            end
            if avail < len and len > vellitor.prefs.reassembly_limit then
                -- Too large to hold: decode the header, pass over the body as it comes.
                local summary, pt = dissect_packet(tree, tvb, pinfo, off, len, false, ctx)
                info[#info + 1] = summary
                pt:add_proto_expert_info(ex.not_reassembled, string.format(
                    "%s of %d bytes is not reassembled (reassembly limit %d)", name, len,
                    vellitor.prefs.reassembly_limit))
                st.skip, st.skip_name = len - avail, name
                st.skip_total = len
                off = n
            elseif avail < len then
                return need_more(tvb, pinfo, tree, ctx, st, off, len - avail, name, len)
            else
                info[#info + 1] = dissect_packet(tree, tvb, pinfo, off, len, true, ctx)
                off = off + len
            end
        end
    end
    return off
end

-- Returns the number of bytes it dissected, as dissect_server.
local function dissect_client(tvb, pinfo, tree, ctx, st, info)
    local n = tvb:len()
    local off = 0
    local requests = ctx.conn.requests
    while off < n do
        local avail = n - off
        if st.phase == "start" then
            local head = tvb:raw(off, math.min(avail, 3))
            if head == ("VC1"):sub(1, #head) then
                if avail < 3 then
                    return need_more(tvb, pinfo, tree, ctx, st, off, 3 - avail, "greeting", 3)
                end
                local pt = tree:add(vellitor, tvb(off, 3), "Vellitor, greeting")
                pt:add(f.greeting, tvb(off, 3))
                if not pinfo.visited then ctx.conn.greeted = true end
                info[#info + 1] = "VC1"
                off = off + 3
            end
            st.phase = "replies"
        elseif st.lost then
            not_decoded(tvb, tree, off)
            info[#info + 1] = "not decoded"
            off = n
        else
            local entry = requests[st.next_reply]
            if not entry then
                local pt = tree:add(vellitor, tvb(off, avail), "Vellitor, client bytes nobody asked for")
                pt:add(f.unasked, tvb(off, avail))
                pt:add_proto_expert_info(ex.unasked, string.format(
                    "%d client bytes without a request before them in the capture", avail))
                info[#info + 1] = "unasked bytes"
                off = n
            else
                local len, more = reply_length(tvb, off, avail, entry.type)
                if not len then
                    return need_more(tvb, pinfo, tree, ctx, st, off, more, reply_names[entry.type], avail + more)
                end
                local summary, in_step = dissect_reply(tree, tvb, off, len, entry)
                info[#info + 1] = summary
                if not pinfo.visited then entry.reply_frame = pinfo.number end
                st.next_reply = st.next_reply + 1
                if not in_step then st.lost = true end
                off = off + len
            end
        end
    end
    return off
end

function vellitor.dissector(tvb, pinfo, tree)
    local n = tvb:len()
    if n == 0 then return 0 end
    local conn = connection(tvb, pinfo)
    local side = endpoint(pinfo.src, pinfo.src_port) == conn.server and SERVER or CLIENT
    local dir = conn[side]

    local key = pinfo.number .. ":" .. tvb:offset() .. ":" .. n
    local st
    local ctx = { conn = conn, dir = dir, key = key }
    if pinfo.visited then
        st = copy(calls[key] or dir)
    else
        -- On the first pass TCP hands over each direction's bytes in order,
        -- each call starting where the last one stopped.
        ctx.start = dir.offset
        dir.pending = nil
        calls[key] = copy(dir)
        st = dir
    end

    local info = {}
    local done
    if side == SERVER then
        done = dissect_server(tvb, pinfo, tree, ctx, st, info)
    else
        done = dissect_client(tvb, pinfo, tree, ctx, st, info)
    end
    if not pinfo.visited then dir.offset = ctx.start + done end

    if #info > 0 then
        -- TCP may call once for a reassembled message and again for the rest
        -- of the segment: one Info line for the frame.
        local text = table.concat(info, ", ")
        if tostring(pinfo.cols.protocol) == "Vellitor" then
            pinfo.cols.info:append(", " .. text)
        else
            pinfo.cols.protocol = "Vellitor"
            pinfo.cols.info = (side == SERVER and "Server: " or "Client: ") .. text
        end
    end
    return n
end

-- Heuristic: the greeting or the answer as the first payload of a direction,
-- so the capture must hold the connection's start.
local function heuristic(tvb, pinfo, tree)
    if pinfo.visited then
        if not heur_taken[pinfo.number] then return false end
    else
        local way = endpoint(pinfo.src, pinfo.src_port) .. ">" .. endpoint(pinfo.dst, pinfo.dst_port)
        local first = not heur_seen[way]
        heur_seen[way] = true
        if not first or tvb:len() < 3 then return false end
        local head = tvb:raw(0, 3)
        if head ~= "VC1" and head ~= "VS1" then return false end
        heur_taken[pinfo.number] = true
    end
    pinfo.conversation = vellitor
    vellitor.dissector(tvb, pinfo, tree)
    return true
end
vellitor:register_heuristic("tcp", heuristic)

-- A FIN or RST inside a message ----------------------------------------------

-- TCP hands a message cut off by the end of the connection to no dissector:
-- this postdissector notes it in the frame that closes that side. Nothing
-- follows a FIN on its side, so the state the first pass left behind is the
-- state at the FIN, whichever pass first has TCP's flags to read.
local closer = Proto("vellitor_close", "Vellitor connection end")

local function closing(pinfo)
    local fin, rst, seq, len = tcp_fin(), tcp_rst(), tcp_seq(), tcp_len()
    if not (fin and rst and seq and len) then return nil end -- no tree on this pass
    if not (fin.value or rst.value) then return false end
    local conn = conns[connection_key(pinfo)]
    if not conn then return false end
    local dir = conn[endpoint(pinfo.src, pinfo.src_port) == conn.server and SERVER or CLIENT]
    -- Relative sequence numbers count the direction's first byte as 1.
    local sent = seq.value - 1 + len.value
    if dir.pending then
        local p = dir.pending
        return { name = p.name, need = p.need, have = sent - p.start }
    elseif dir.skip > 0 then
        return { name = dir.skip_name, need = dir.skip_total, have = dir.skip_total - dir.skip }
    end
    return false
end

function closer.dissector(tvb, pinfo, tree)
    if closings[pinfo.number] == nil then closings[pinfo.number] = closing(pinfo) end
    local c = closings[pinfo.number]
    if not c then return end
    local text
    if c.have >= 0 and c.have < c.need then
        text = string.format("%s: %d of %d bytes came", c.name, c.have, c.need)
    else -- sequence numbers that are not relative
        text = string.format("%s of %d bytes", c.name, c.need)
    end
    local pt = tree:add(vellitor, tvb(0, 0), "Vellitor, connection closed inside " .. text)
    pt:add(f.cut_short, tvb(0, 0), c.name)
    pt:add_proto_expert_info(ex.cut_short, "Connection closed inside " .. text)
    pinfo.cols.info:append(" [Vellitor: closed inside " .. c.name .. "]")
end
register_postdissector(closer)

register_port()
