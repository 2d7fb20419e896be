; ADC and SBC in binary mode over a grid of operands and both carries; AND, ORA, EOR, CMP, CPX, CPY and BIT; every addressing mode of
; each, with and without page crossing.
; Decimal mode is left out: this sim65 gets decimal results of 100 or more
; wrong, and its flags differ from the NMOS part's, so it cannot be the
; reference there; cpu_test.cpp checks decimal mode against known values.
        .include "common.inc"

OPA     = $40
OPB     = $41
I       = $42
J       = $43
ZPTR    = $80

        .segment "DATA"
values: .byte   $00, $01, $09, $0F, $10, $45, $50, $7F, $80, $81, $99, $F0, $FF
NVALUES = * - values
        .align  256
table:  .repeat 256, i
        .byte   (i * 73 + 5) & $FF
        .endrepeat

        .segment "CODE"
main:
        lda     #<(table + $10)
        sta     ZPTR
        lda     #>(table + $10)
        sta     ZPTR+1
        lda     #<(table + $F0)
        sta     ZPTR+2
        lda     #>(table + $F0)
        sta     ZPTR+3

        ; binary ADC and SBC over every pair and both carries
        lda     #0
        sta     I
@bi:    lda     #0
        sta     J
@bj:    ldx     I
        lda     values,x
        sta     OPA
        ldx     J
        lda     values,x
        sta     OPB
        SETP    $00
        lda     OPA
        adc     OPB
        CHECK
        SETP    $01
        lda     OPA
        adc     OPB
        CHECK
        SETP    $00
        lda     OPA
        sbc     OPB
        CHECK
        SETP    $01
        lda     OPA
        sbc     OPB
        CHECK
        inc     J
        lda     J
        cmp     #NVALUES
        JNE     @bj
        inc     I
        lda     I
        cmp     #NVALUES
        JNE     @bi

        ; the logic and compare instructions over the value grid
        lda     #0
        sta     I
@li:    lda     #0
        sta     J
@lj:    ldx     I
        lda     values,x
        sta     OPA
        ldx     J
        lda     values,x
        sta     OPB
        lda     OPA
        and     OPB
        CHECK
        lda     OPA
        ora     OPB
        CHECK
        lda     OPA
        eor     OPB
        CHECK
        lda     OPA
        cmp     OPB
        CHECK
        ldx     OPA
        cpx     OPB
        CHECK
        ldy     OPA
        cpy     OPB
        CHECK
        lda     OPA
        bit     OPB
        CHECK
        inc     J
        lda     J
        cmp     #NVALUES
        JNE     @lj
        inc     I
        lda     I
        cmp     #NVALUES
        JNE     @li

        ; every addressing mode once (immediate, zp, zp,X, abs, abs,X,
        ; abs,Y same page and crossing, (zp,X), (zp),Y same page and crossing)
        .macro  MODES op
        SETP    $01
        lda     #$5C
        op      #$37
        CHECK
        lda     #$5C
        op      OPB
        CHECK
        ldx     #2
        lda     #$5C
        op      OPA,x
        CHECK
        lda     #$5C
        op      table+3
        CHECK
        ldx     #$08
        lda     #$5C
        op      table+$20,x
        CHECK
        lda     #$5C
        op      table+$FC,x
        CHECK
        ldy     #$08
        lda     #$5C
        op      table+$20,y
        CHECK
        lda     #$5C
        op      table+$FC,y
        CHECK
        ldx     #2
        lda     #$5C
        op      (ZPTR,x)
        CHECK
        ldy     #$07
        lda     #$5C
        op      (ZPTR),y
        CHECK
        ldy     #$1F
        lda     #$5C
        op      (ZPTR+2),y
        CHECK
        .endmacro

        MODES   adc
        MODES   sbc
        MODES   and
        MODES   ora
        MODES   eor
        MODES   cmp

        ldx     #$40
        cpx     #$40
        CHECK
        cpx     OPB
        CHECK
        cpx     table+7
        CHECK
        ldy     #$90
        cpy     #$91
        CHECK
        cpy     OPA
        CHECK
        cpy     table+200
        CHECK
        lda     #$C0
        bit     table+1
        CHECK
        lda     #$00
        bit     OPA
        CHECK

        FINISH
