{ Prints the offset of each field of the guide's TCardStruct and its size, in
  the same words as card_layout.c prints them from oxausb.h; the test compares
  the two. Built with Free Pascal in Delphi mode against the guide's unit. }
program card_layout;

{$mode delphi}

uses OxaUsb;

var
  Card: TCardStruct;

procedure Show(const Name: string; Field: Pointer);
begin
  WriteLn(Name, ' ', PtrUInt(Field) - PtrUInt(@Card));
end;

begin
  Show('ChannelCount', @Card.ChannelCount);
  Show('GainCount', @Card.GainCount);
  Show('RateCount', @Card.RateCount);
  Show('ParamA', @Card.ParamA);
  Show('ParamB', @Card.ParamB);
  Show('ParamC', @Card.ParamC);
  Show('ParamD', @Card.ParamD);
  Show('MaxSampleRate', @Card.MaxSampleRate);
  Show('MinSampleRate', @Card.MinSampleRate);
  Show('ParamE', @Card.ParamE);
  Show('ParamF', @Card.ParamF);
  Show('BaseClock', @Card.BaseClock);
  Show('ParamG', @Card.ParamG);
  Show('ParamH', @Card.ParamH);
  Show('ReservedArea', @Card.ReservedArea);
  Show('ParamI', @Card.ParamI);
  Show('GainList', @Card.GainList);
  Show('RateList', @Card.RateList);
  WriteLn('size ', SizeOf(Card));
end.
