; dravel start-up block: 192 bytes put in front of every patched program.
;
; Contract
;   Loaded at $0801 by the KERNAL, started by RUN (10 SYS2062).
;   Expects: the patched file in memory as dravel wrote it: this block at
;     $0801-$08BE, the user's program from $08BF on and, at the restore
;     source address ($0801 + L, L the body length), the trailer: the
;     user's first 190 bytes that this block displaces.
;   Sends: one command of three bytes per defined button slot (5, line,
;     key value), then the enable-line command (6, line, level), over the
;     cassette port: DATA = write line (port bit 3), CLOCK = sense line
;     (port bit 4), least significant bit first, DATA sampled by the
;     quorin at each falling CLOCK edge.
;   Leaves: the user's program at $0801 exactly as it was, CLOCK an input
;     again, port $37, stack pointer $FF, interrupts enabled, $02 as it
;     was; then runs the user's program as RUN does.
;
; dravel patches its copy of this block at the front of the patched
; program; the labels slot1 to slot4, enable_slot and restore_src mark the
; patch points, and dravel's offsets are generated from them. An undefined
; slot is overwritten with NOP ($EA), 7 bytes for a button slot, 15 for the
; enable-line slot.
;
; Cycle counts are given as "; n" where the protocol's timing rests on
; them; a store writes the bus on its last cycle.

        .setcpu "6502"

PORT_DDR    = $00           ; 6510 processor port: direction register
PORT        = $01           ; 6510 processor port: data register
SHIFT       = $02           ; unused by BASIC: serves as shift register
DATA_BIT    = $08           ; cassette write line
CLOCK_BIT   = $10           ; cassette sense line
CASSBUF     = $0334         ; cassette buffer: the restorer runs here

RAM_IO      = $35           ; BASIC and KERNAL out, I/O in
STANDARD    = $37           ; the C64's normal memory configuration

LINKPRG     = $A533         ; BASIC: re-link program lines
RUNC        = $A659         ; BASIC: reset text pointer, CLR (as RUN)
NEWSTT      = $A7AE         ; BASIC: interpreter statement loop

CMD_BUTTON  = 5
CMD_ENABLE  = 6

RESTORE_LEN = $BE           ; 190: bytes $0801-$08BE carry this block

        .segment "CODE"

block:
        .word   $0801           ; load address

; --- BASIC: 10 SYS2062 -------------------------------------------------
basic:
        .word   basic_end       ; link to the next line
        .word   10              ; line number
        .byte   $9E, "2062", 0  ; SYS 2062 ($080E)
basic_end:
        .word   0               ; end of program
        .byte   0

; --- entry ($080E) -------------------------------------------------------
entry:
        .assert entry = 2062, error, "SYS2062 must enter here"
        sei
        jsr     line_setup

; Button slots: line number at slot+1, key value at slot+3.
slot1:  ldx     #0
slot1_line = * - 1
        lda     #0
slot1_key = * - 1
        jsr     button
slot2:  ldx     #0
        lda     #0
        jsr     button
slot3:  ldx     #0
        lda     #0
        jsr     button
slot4:  ldx     #0
        lda     #0
        jsr     button

; Enable-line slot: line number at slot+6, level at slot+11.
enable_slot:
        lda     #CMD_ENABLE
        jsr     send
        lda     #0
enable_line = * - 1
        jsr     send
        lda     #0
enable_level = * - 1
        jsr     send
enable_end:

        jsr     release

; Move the restorer out of the area it overwrites and run it there.
        ldx     #0
@copy:  lda     restorer_load,x
        sta     CASSBUF,x
        inx
        cpx     #restorer_end - restorer
        bne     @copy
        jmp     CASSBUF

; --- line set-up ($0850) ---------------------------------------------------
; Takes nothing; leaves A changed. Raises DATA and CLOCK, then makes both
; outputs, so neither line ever shows a low pulse the quorin could count.
line_setup:
        lda     PORT
        ora     #DATA_BIT | CLOCK_BIT
        sta     PORT
        lda     PORT_DDR
        ora     #DATA_BIT | CLOCK_BIT
        sta     PORT_DDR
        rts

; --- release ($085D) -------------------------------------------------------
; Takes nothing; leaves A changed. CLOCK becomes an input again; DATA stays
; an output, as on a C64 in its standard state.
release:
        lda     PORT_DDR
        and     #<~CLOCK_BIT
        sta     PORT_DDR
        rts

; --- send ($0864) ----------------------------------------------------------
; Takes A = byte to send. Leaves A (last value written to the port),
; X (old content of $02), Y = 0 changed; $02 and P restored; uses three
; bytes of stack (its return address and P).
;
; Timing per bit, from the DATA write:
;   1 bit: jmp 3 + and 2 + sta 3       = DATA 8 cycles before CLOCK falls
;   0 bit: and 2 + sta 3               = DATA 5 cycles before CLOCK falls
;   CLOCK low: ora 2 + sta 3           = 5 cycles
;   rise to next DATA write: dey 2 + bne 3 + lsr 5 + bcc 2/3
;     + ora 2 / and 2 + sta 3          = 17 (next bit 1) or 18 (next bit 0)
;   one pass: 28 cycles for a 0 bit, 30 for a 1 bit
send:
        php
        sei
        ldy     #8
        ldx     SHIFT
        sta     SHIFT
        lda     PORT            ; other port bits are written back as read
@bit:   lsr     SHIFT           ; 5
        bcc     @zero           ; 2 / 3
        ora     #DATA_BIT       ; 2
        sta     PORT            ; 3  DATA high
        jmp     @clock          ; 3
@zero:  and     #<~DATA_BIT     ; 2
        sta     PORT            ; 3  DATA low
@clock: and     #<~CLOCK_BIT    ; 2
        sta     PORT            ; 3  CLOCK falls: the quorin samples DATA
        ora     #CLOCK_BIT      ; 2
        sta     PORT            ; 3  CLOCK rises
        dey                     ; 2
        bne     @bit            ; 3 / 2
        stx     SHIFT
        plp
        rts

; --- button ($088C) --------------------------------------------------------
; Takes X = line number, A = key value; sends 5, X, A. Leaves A, X, Y
; changed. A is pushed first so that the pulls give the line number first.
button:
        pha
        txa
        pha
        lda     #CMD_BUTTON
        jsr     send
        pla
        jsr     send
        pla
        jsr     send
        rts

; --- restorer (stored at $089D, runs at $0334) -----------------------------
; Copies the user's first 190 bytes back from the trailer at $0801 + L,
; with both ROMs switched out so that a trailer under BASIC ROM reads as
; RAM, then starts the program as RUN would.
restorer_load:
        .org    CASSBUF
restorer:
        lda     #RAM_IO
        sta     PORT
        ldx     #0
restore_loop:
        lda     $FFFF,x         ; operand: restore source address, patched
        sta     $0801,x
        inx
        cpx     #RESTORE_LEN
        bne     restore_loop
        ldx     #$FF
        txs
        lda     #STANDARD
        sta     PORT
        cli
        jsr     LINKPRG
        jsr     RUNC
        jmp     NEWSTT
restorer_end:
        .reloc

block_end:

; Offsets into the block (the file's bytes, load address included) of the
; patch points; dravel's slot offsets are generated from these.
OFFSET_SLOT1        = slot1 - block
OFFSET_SLOT2        = slot2 - block
OFFSET_SLOT3        = slot3 - block
OFFSET_SLOT4        = slot4 - block
OFFSET_ENABLE       = enable_slot - block
restore_src         = restore_loop + 1
OFFSET_RESTORE_SRC  = restorer_load - block + (restore_src - restorer)
        .export OFFSET_SLOT1, OFFSET_SLOT2, OFFSET_SLOT3, OFFSET_SLOT4
        .export OFFSET_ENABLE, OFFSET_RESTORE_SRC
; Within a slot: where its values go, and how many bytes NOPs fill.
BUTTON_PIN          = slot1_line - slot1
BUTTON_VALUE        = slot1_key - slot1
BUTTON_SLOT_SIZE    = slot2 - slot1
ENABLE_PIN          = enable_line - enable_slot
ENABLE_VALUE        = enable_level - enable_slot
ENABLE_SLOT_SIZE    = enable_end - enable_slot
        .export BUTTON_PIN, BUTTON_VALUE, BUTTON_SLOT_SIZE
        .export ENABLE_PIN, ENABLE_VALUE, ENABLE_SLOT_SIZE
; The commands' first bytes, for the page to show what the quorin receives.
        .export CMD_BUTTON, CMD_ENABLE

        .assert basic = $0801, error, "the block must load at $0801"
        .assert block_end - block = 192, error, "the block must be 192 bytes"
        .assert restorer_end - restorer = 34, error, "restorer must be 34 bytes"
        .assert restorer = $0334, error, "restorer must run at $0334"
        .assert restorer_load + (restorer_end - restorer) = $08BF, error, "restorer must end the block at $08BE"
        .assert RESTORE_LEN = block_end - basic, error, "the restorer copies all but the trailer's last two bytes"
        .assert slot2 - slot1 = 7 .and slot3 - slot2 = 7 .and slot4 - slot3 = 7, error, "button slots are 7 bytes"
        .assert enable_end - enable_slot = 15, error, "the enable-line slot is 15 bytes"
        .assert line_setup = $0850 .and release = $085D .and send = $0864 .and button = $088C, error, "routine addresses moved"
