; Loads, stores, transfers, the stack and the flag instructions, in every
; addressing mode, with indexing that stays in its page and that crosses.
        .include "common.inc"

ZPTR    = $80           ; pointers for the indirect modes
        .segment "DATA"
        .align  256
table:  .repeat 256, i
        .byte   (i * 37 + 11) & $FF
        .endrepeat

        .segment "CODE"
main:
        ; pointers: ZPTR -> table+$10, ZPTR+2 -> table+$F8, ZPTR+4 -> SCRATCH
        lda     #<(table + $10)
        sta     ZPTR
        lda     #>(table + $10)
        sta     ZPTR+1
        lda     #<(table + $F8)
        sta     ZPTR+2
        lda     #>(table + $F8)
        sta     ZPTR+3
        lda     #<SCRATCH
        sta     ZPTR+4
        lda     #>SCRATCH
        sta     ZPTR+5
        ldx     #$FF            ; a pointer at $FF wraps to $00 for (zp,X)
        stx     $FF
        lda     #$21
        sta     $00

        lda     #$00
        CHECK
        lda     #$80
        CHECK
        lda     #$7F
        CHECK
        lda     ZPTR
        CHECK
        ldx     #3
        lda     ZPTR,x
        CHECK
        ldx     #$FE            ; zp,X wraps within the zero page
        lda     $83,x
        CHECK
        lda     table+5
        CHECK
        ldx     #$10
        lda     table+$20,x     ; same page
        CHECK
        lda     table+$F8,x     ; crosses
        CHECK
        ldy     #$10
        lda     table+$20,y
        CHECK
        lda     table+$F8,y
        CHECK
        ldx     #2
        lda     (ZPTR,x)
        CHECK
        ldx     #$00
        lda     (ZPTR,x)
        CHECK
        ldy     #$05
        lda     (ZPTR),y        ; same page
        CHECK
        ldy     #$0C
        lda     (ZPTR+2),y      ; crosses
        CHECK

        ldx     #$00
        CHECK
        ldx     #$C3
        CHECK
        ldx     ZPTR+1
        CHECK
        ldy     #4
        ldx     ZPTR,y
        CHECK
        ldx     table+9
        CHECK
        ldy     #$20
        ldx     table+$10,y
        CHECK
        ldx     table+$F0,y
        CHECK

        ldy     #$00
        CHECK
        ldy     #$91
        CHECK
        ldy     ZPTR+3
        CHECK
        ldx     #1
        ldy     ZPTR,x
        CHECK
        ldy     table+77
        CHECK
        ldx     #$40
        ldy     table+$30,x
        CHECK
        ldy     table+$E0,x
        CHECK

        ; stores, every mode
        lda     #$A1
        sta     SCRATCH
        sta     $10
        ldx     #$04
        sta     $10,x
        lda     #$A2
        sta     SCRATCH+1,x
        ldy     #$08
        lda     #$A3
        sta     SCRATCH+1,y
        ldx     #4
        lda     #$A4
        sta     (ZPTR,x)
        ldy     #$30
        lda     #$A5
        sta     (ZPTR+4),y
        ldx     #$B1
        stx     $20
        stx     SCRATCH+$40
        ldy     #$03
        stx     $20,y
        ldy     #$B2
        sty     $30
        sty     SCRATCH+$50
        ldx     #$05
        sty     $30,x
        CHECK

        ; transfers
        lda     #$00
        tax
        CHECK
        lda     #$85
        tay
        CHECK
        ldx     #$00
        txa
        CHECK
        ldy     #$FE
        tya
        CHECK
        tsx
        CHECK
        ldx     #$80
        txs                     ; no flags
        CHECK
        tsx
        CHECK
        ldx     #$FF
        txs

        ; stack
        lda     #$5A
        pha
        lda     #$00
        CHECK
        pla
        CHECK
        SETP    $C3
        php
        SETP    $00
        pla
        CHECK
        lda     #$FF
        pha
        plp
        CHECK
        lda     #$00
        pha
        plp
        CHECK

        ; flags
        sec
        CHECK
        clc
        CHECK
        sed
        CHECK
        cld
        CHECK
        sei
        CHECK
        cli
        CHECK
        lda     #$40
        adc     #$40            ; sets V
        CHECK
        clv
        CHECK
        nop
        CHECK

        FINISH
