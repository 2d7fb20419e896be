; Shifts, rotates, increments and decrements on the accumulator and in
; memory in every addressing mode, and the register increments. ROL abs,X
; ($3E) is left out: sim65 of this version mishandles it, so it cannot
; serve as the reference for that one opcode.
        .include "common.inc"

        .segment "DATA"
values: .byte   $00, $01, $40, $7F, $80, $81, $C3, $FE, $FF
NVALUES = * - values

        .segment "CODE"
main:
        ; every value, both carries, every accumulator form
        ldx     #0
@acc:   lda     values,x
        SETP    $00
        asl     a
        CHECK
        lda     values,x
        lsr     a
        CHECK
        lda     values,x
        SETP    $00
        rol     a
        CHECK
        lda     values,x
        SETP    $01
        rol     a
        CHECK
        lda     values,x
        SETP    $00
        ror     a
        CHECK
        lda     values,x
        SETP    $01
        ror     a
        CHECK
        inx
        cpx     #NVALUES
        JNE     @acc

        ; memory forms: fill scratch, then modify it in each mode
        ldx     #0
@fill:  txa
        eor     #$A5
        sta     SCRATCH,x
        sta     $00,x
        inx
        cpx     #$40
        JNE     @fill

        SETP    $01
        asl     $10
        CHECK
        ldx     #3
        asl     $10,x
        CHECK
        asl     SCRATCH+5
        CHECK
        asl     SCRATCH+5,x
        CHECK
        lsr     $11
        CHECK
        lsr     $11,x
        CHECK
        lsr     SCRATCH+6
        CHECK
        lsr     SCRATCH+6,x
        CHECK
        SETP    $01
        rol     $12
        CHECK
        rol     $12,x
        CHECK
        rol     SCRATCH+7
        CHECK
        SETP    $01
        ror     $13
        CHECK
        ror     $13,x
        CHECK
        ror     SCRATCH+8
        CHECK
        ror     SCRATCH+8,x
        CHECK
        inc     $14
        CHECK
        inc     $14,x
        CHECK
        inc     SCRATCH+9
        CHECK
        inc     SCRATCH+9,x
        CHECK
        dec     $15
        CHECK
        dec     $15,x
        CHECK
        dec     SCRATCH+10
        CHECK
        dec     SCRATCH+10,x
        CHECK

        ; wrap-around of INC and DEC in memory, and zp,X wrapping
        lda     #$FF
        sta     $16
        inc     $16
        CHECK
        dec     $16
        CHECK
        ldx     #$F0
        inc     $20,x           ; $0110 would be wrong: wraps to $10
        CHECK

        ; register increments and decrements
        ldx     #$FF
        inx
        CHECK
        dex
        CHECK
        ldx     #$80
        dex
        CHECK
        ldy     #$7F
        iny
        CHECK
        dey
        CHECK
        ldy     #$01
        dey
        CHECK

        FINISH
