# Merivane posture collector. Reads the security settings of this PC and
# prints them as one JSON object; it changes nothing. Runs on Windows
# PowerShell 5.1 and later, with or without administrator rights (some
# sources answer only when elevated). A source that fails leaves its key out.
$ErrorActionPreference = 'SilentlyContinue'
$ProgressPreference = 'SilentlyContinue'
[Console]::OutputEncoding = [System.Text.Encoding]::UTF8

$r = [ordered]@{}
$r.hostname = $env:COMPUTERNAME

$os = Get-CimInstance -ClassName Win32_OperatingSystem
if ($os) {
  $r.os_name = [string]$os.Caption
  $r.os_version = [string]$os.Version
  $r.build = [int]$os.BuildNumber
}
$cv = Get-ItemProperty -Path 'HKLM:\SOFTWARE\Microsoft\Windows NT\CurrentVersion'
if ($cv) {
  $r.display_version = [string]$cv.DisplayVersion
  $r.edition = [string]$cv.EditionID
}
$me = [Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()
$r.elevated = $me.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)

$fw = @(Get-NetFirewallProfile | ForEach-Object {
  [ordered]@{ name = [string]$_.Name; enabled = ([string]$_.Enabled -eq 'True') } })
if ($fw.Count -gt 0) { $r.firewall = $fw }

$av = @(Get-CimInstance -Namespace root/SecurityCenter2 -ClassName AntiVirusProduct | ForEach-Object {
  [ordered]@{ name = [string]$_.displayName; state = [int]$_.productState } })
if ($av.Count -gt 0) { $r.av_products = $av }
$mp = Get-MpComputerStatus
if ($mp) {
  $r.defender = [ordered]@{
    av_enabled = [bool]$mp.AntivirusEnabled
    realtime = [bool]$mp.RealTimeProtectionEnabled
    sig_age = [int]$mp.AntivirusSignatureAge
    mode = [string]$mp.AMRunningMode
  }
}

$sysDrive = $env:SystemDrive
$bl = Get-BitLockerVolume -MountPoint $sysDrive
if ($bl) {
  $r.bitlocker = [ordered]@{ source = 'cmdlet'; protection = [string]$bl.ProtectionStatus; status = [string]$bl.VolumeStatus }
} else {
  $shell = New-Object -ComObject Shell.Application
  $blv = $shell.NameSpace($sysDrive + '\').Self.ExtendedProperty('System.Volume.BitLockerProtection')
  if ($null -ne $blv) { $r.bitlocker = [ordered]@{ source = 'shell'; value = [int]$blv } }
}

$cvKey = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion'
$r.reboot_required = (Test-Path "$cvKey\WindowsUpdate\Auto Update\RebootRequired") -or
  (Test-Path "$cvKey\Component Based Servicing\RebootPending")
$wu = Get-CimInstance -ClassName Win32_Service -Filter "Name='wuauserv'"
if ($wu) { $r.wuauserv_start = [string]$wu.StartMode }
$hf = Get-HotFix | Where-Object { $_.InstalledOn } | Sort-Object InstalledOn -Descending | Select-Object -First 1
if ($hf) { $r.last_hotfix_days = [int][math]::Floor(((Get-Date) - $hf.InstalledOn).TotalDays) }

try {
  $searcher = (New-Object -ComObject Microsoft.Update.Session).CreateUpdateSearcher()
  $found = $searcher.Search("IsInstalled=0 and IsHidden=0 and Type='Software'")
  $r.pending_updates = @(foreach ($u in $found.Updates) {
    $isSec = -not [string]::IsNullOrEmpty([string]$u.MsrcSeverity)
    foreach ($c in $u.Categories) { if ($c.Name -eq 'Security Updates') { $isSec = $true } }
    [ordered]@{ title = [string]$u.Title; severity = [string]$u.MsrcSeverity; security = $isSec }
  })
} catch {
  $r.pending_updates_error = [string]$_.Exception.Message
}

$pol = Get-ItemProperty -Path "$cvKey\Policies\System"
if ($null -ne $pol.EnableLUA) { $r.uac_enable_lua = [int]$pol.EnableLUA }
if ($null -ne $pol.ConsentPromptBehaviorAdmin) { $r.uac_consent_admin = [int]$pol.ConsentPromptBehaviorAdmin }
$smb = Get-SmbServerConfiguration
if ($smb) { $r.smb1_server = [bool]$smb.EnableSMB1Protocol }
$ts = Get-ItemProperty -Path 'HKLM:\SYSTEM\CurrentControlSet\Control\Terminal Server'
if ($null -ne $ts.fDenyTSConnections) { $r.rdp_deny = [int]$ts.fDenyTSConnections }
$rdp = Get-ItemProperty -Path 'HKLM:\SYSTEM\CurrentControlSet\Control\Terminal Server\WinStations\RDP-Tcp'
if ($null -ne $rdp.UserAuthentication) { $r.rdp_nla = [int]$rdp.UserAuthentication }
$guest = Get-LocalUser | Where-Object { $_.SID.Value -like '*-501' } | Select-Object -First 1
if ($guest) { $r.guest_enabled = [bool]$guest.Enabled }
$wl = Get-ItemProperty -Path 'HKLM:\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon'
if ($wl) {
  $r.autologon = ([string]$wl.AutoAdminLogon -eq '1')
  $r.autologon_pwd = -not [string]::IsNullOrEmpty([string]$wl.DefaultPassword)
}

$names = @{}
Get-Process | ForEach-Object { $names[[int]$_.Id] = [string]$_.ProcessName }
$r.listening = @(Get-NetTCPConnection -State Listen | ForEach-Object {
  [ordered]@{ port = [int]$_.LocalPort; addr = [string]$_.LocalAddress; process = [string]$names[[int]$_.OwningProcess] } })

if (Get-Command winget.exe) {
  $r.winget = (& winget.exe upgrade --include-unknown --accept-source-agreements --disable-interactivity 2>&1 |
    Out-String -Width 4096)
} else {
  $r.winget_error = 'winget is not installed'
}

$r | ConvertTo-Json -Compress -Depth 6
