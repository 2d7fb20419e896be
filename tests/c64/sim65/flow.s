; Branches taken and not, forwards and backwards, within a page and
; across; JMP absolute and indirect (with the page-wrap of the pointer);
; JSR and RTS; BRK and RTI.
        .include "common.inc"

        .segment "CODE"
main:
        ; each branch both ways on the flag that decides it
        SETP    $00
        bcc     :+
        brk
:       CHECK
        bcs     :+
        CHECK
:       SETP    $01
        bcs     :+
        brk
:       bcc     :+
        CHECK
:       SETP    $02
        beq     :+
        brk
:       bne     :+
        CHECK
:       SETP    $00
        bne     :+
        brk
:       beq     :+
        CHECK
:       SETP    $80
        bmi     :+
        brk
:       bpl     :+
        CHECK
:       SETP    $00
        bpl     :+
        brk
:       bmi     :+
        CHECK
:       SETP    $40
        bvs     :+
        brk
:       bvc     :+
        CHECK
:       SETP    $00
        bvc     :+
        brk
:       bvs     :+
        CHECK

        ; a backward loop
:       ldx     #10
@loop:  dex
        bne     @loop
        CHECK

        ; branches that cross a page boundary, forwards and back
        SETP    $00
        jmp     site
        .align  256
        .res    $E0, $EA
back:   jmp     crossed         ; at $xxE0, reached from the next page
        .res    $FB - $E3, $EA
site:   bcc     forward         ; at $xxFB: its target lies in the next page
        brk
        .res    $10, $EA
forward:
        CHECK
        clc
        bcc     back
crossed:
        CHECK

jump_tests:
        ; JMP indirect through a pointer in the middle of a page, and through
        ; one at $xxFF, whose high byte comes from $xx00
        lda     #<target1
        sta     SCRATCH+$40
        lda     #>target1
        sta     SCRATCH+$41
        jmp     (SCRATCH+$40)
        brk
target1:
        CHECK
        lda     #<target2
        sta     SCRATCH+$FF
        lda     #>target2
        sta     SCRATCH+$00
        lda     #$EE            ; what a carrying 6502 would take as the high byte
        sta     SCRATCH+$100
        jmp     (SCRATCH+$FF)
        brk
target2:
        CHECK

        ; subroutines
        lda     #1
        jsr     sub
        CHECK
        jsr     nested
        CHECK

        ; BRK through the IRQ vector and back with RTI
        lda     #<handler
        sta     $FFFE
        lda     #>handler
        sta     $FFFF
        SETP    $C3
        lda     #$11
        brk
        .byte   $EA             ; BRK's padding byte, skipped by RTI
        CHECK

        FINISH

sub:    CHECK
        clc
        adc     #2
        rts

nested: jsr     sub
        CHECK
        rts

handler:
        CHECK                   ; I set, B in the pushed copy only
        tsx
        lda     $0101,x         ; the pushed P
        sta     SCRATCH+$80
        lda     #$22
        rti
